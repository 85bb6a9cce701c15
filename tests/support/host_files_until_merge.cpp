// The host's file creation, rename, removal and folder flush for the tests'
// own binary, until the POSIX host has them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sys/host.h"

int host_create(const char* path, uint16_t* handle)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

int host_rename(const char* from, const char* to)
{
    return std::rename(from, to) == 0 ? 0 : errno;
}

int host_remove(const char* path)
{
    return ::unlink(path) == 0 ? 0 : errno;
}

int host_flush_folder(const char* path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}
