// File operations over POSIX descriptors, one system call (or one loop of
// them) per service.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "sys/host.h"

int host_open(const char* path, uint16_t* handle)
{
    // Never O_CREAT or O_TRUNC: a mistyped path must not make a new file.
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if (fd > 0xFFFF) {
        close(fd);
        return EMFILE;
    }
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

int host_close(uint16_t handle)
{
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return close(handle) == 0 ? 0 : errno;
}

int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    // The callers take a short count to mean the end of the file, so a read
    // that the kernel cuts short or a signal interrupts is carried on.
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = read(handle, dst + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        done = static_cast<uint16_t>(done + n);
    }
    *got = done;
    return 0;
}

int host_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = write(handle, src + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done = static_cast<uint16_t>(done + n);
    }
    *put = done;
    return 0;
}

int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    int how = whence == HOST_FROM_START ? SEEK_SET : whence == HOST_FROM_CURRENT ? SEEK_CUR : SEEK_END;
    off_t at = lseek(handle, static_cast<off_t>(distance), how);
    if (at < 0)
        return errno;
    // A file of 4 GiB or more cannot be described in 32 bits; refusing the
    // move keeps the tool from ever working with a wrapped size or offset.
    if (static_cast<uint64_t>(at) > 0xFFFFFFFFu)
        return EFBIG;
    *position = static_cast<uint32_t>(at);
    return 0;
}

int host_commit(uint16_t handle)
{
    int rc;
    do {
        rc = fdatasync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}
