// File operations over POSIX descriptors: open, close and commit, and
// beneath the read-ahead window (read_window.cpp, which carries out the
// reads, writes and moves) the operations that reach the kernel: read and
// write at the descriptor's position or with pread and pwrite at an offset,
// lseek, and fstat for which file a descriptor is open on.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/host.h"
#include "sys/window/full_transfer.h"
#include "sys/window/read_window.h"

namespace {

// 0 when st is a regular file or a block device, which can hold a volume;
// else why it cannot: a directory says so, and a FIFO, a terminal or a
// character device has no size, so the move from its end that measures a
// volume fails, and the run says it cannot access the file before reading
// a byte of it.
int not_a_volume(const struct stat& st)
{
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
}

int whence_of(HostWhence whence)
{
    return whence == HOST_FROM_START ? SEEK_SET : whence == HOST_FROM_CURRENT ? SEEK_CUR : SEEK_END;
}

// The answer of one read or write call, as transfer_fully takes it.
int one_call(ssize_t n, size_t* moved)
{
    if (n < 0)
        return errno == EINTR ? TRANSFER_INTERRUPTED : errno;
    *moved = static_cast<size_t>(n);
    return 0;
}

// Reads until count bytes or the end of the file, from the descriptor's
// position (at < 0) or from offset at. *got counts what arrived, also on
// failure.
int read_fully(int fd, uint8_t* dst, size_t count, int64_t at, size_t* got)
{
    auto once = [fd](uint8_t* p, size_t n, int64_t where, size_t* moved) {
        return one_call(where < 0 ? read(fd, p, n) : pread(fd, p, n, static_cast<off_t>(where)), moved);
    };
    return transfer_fully(once, dst, count, at, got);
}

// Writes all count bytes, at the descriptor's position (at < 0) or at
// offset at. *put counts what was written, also on failure.
int write_fully(int fd, const uint8_t* src, size_t count, int64_t at, size_t* put)
{
    auto once = [fd](const uint8_t* p, size_t n, int64_t where, size_t* moved) {
        int err = one_call(where < 0 ? write(fd, p, n) : pwrite(fd, p, n, static_cast<off_t>(where)), moved);
        // A write that takes nothing would be made again for ever.
        return err == 0 && *moved == 0 ? EIO : err;
    };
    return transfer_fully(once, src, count, at, put);
}

}  // namespace

// The straight way: the descriptor's own position, one call per service.
[[gnu::noinline]] int os_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    size_t done = 0;
    int err = read_fully(handle, dst, count, -1, &done);
    if (err == 0)
        *got = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int os_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    size_t done = 0;
    int err = write_fully(handle, src, count, -1, &done);
    *put = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int os_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    if (whence == HOST_FROM_END) {
        struct stat st;
        if (fstat(handle, &st) != 0)
            return errno;
        if (int why = not_a_volume(st))
            return why;
    }
    off_t at = lseek(handle, static_cast<off_t>(distance), whence_of(whence));
    if (at < 0)
        return errno;
    if (static_cast<uint64_t>(at) > LARGEST_POSITION)
        return EFBIG;
    *position = static_cast<uint32_t>(at);
    return 0;
}

int os_identity(uint16_t handle, FileIdentity* id)
{
    // Anything but a regular file (a device, a pipe) keeps the straight
    // way, where the kernel judges every move as it always has.
    struct stat st;
    if (fstat(handle, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    *id = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

int os_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got)
{
    return read_fully(handle, dst, count, static_cast<int64_t>(at), got);
}

int os_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put)
{
    return write_fully(handle, src, count, static_cast<int64_t>(at), put);
}

namespace {

// A move the kernel judges. Like the descriptor's, the position moves even
// when the move is then refused for being past 32 bits.
int kernel_move(uint16_t handle, int64_t distance, int whence, uint64_t* position)
{
    off_t at = lseek(handle, static_cast<off_t>(distance), whence);
    if (at < 0)
        return errno;
    *position = static_cast<uint64_t>(at);
    return *position > LARGEST_POSITION ? EFBIG : 0;
}

}  // namespace

int os_seek_end(uint16_t handle, int64_t distance, uint64_t* position)
{
    return kernel_move(handle, distance, SEEK_END, position);
}

int os_far_move(uint16_t handle, int64_t target, uint64_t* position)
{
    if (target < 0)
        return EINVAL;
    // Far out of the tool's range: the kernel judges the move, so that it
    // fails or lands exactly as it would on the descriptor.
    return kernel_move(handle, target, SEEK_SET, position);
}

// Only a regular file or a block device can hold a volume. Anything else is
// opened without waiting (a FIFO's open waits for a writer, a device's for
// its carrier), and refused when it is measured; a volume is given back its
// blocking reads and writes. 0, or the error code.
int settle(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (not_a_volume(st) != 0)
        return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return errno;
    return 0;
}

int host_open(const char* path, HostAccess access, uint16_t* handle)
{
    // Never O_CREAT or O_TRUNC: a mistyped path must not make a new file.
    int flags = (access == HOST_READ_ONLY ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int err = fd >= INSIDE_FIRST_HANDLE ? EMFILE : settle(fd);
    if (err != 0) {
        close(fd);
        return err;
    }
    window_attach(static_cast<uint16_t>(fd));
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

int host_close(uint16_t handle)
{
    window_detach(handle);
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return close(handle) == 0 ? 0 : errno;
}

int host_commit(uint16_t handle)
{
    int rc;
    do {
        rc = fdatasync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

const char* host_error_text(int code)
{
    return std::strerror(code);
}

int host_size(uint16_t handle, uint64_t* size)
{
    struct stat st;
    if (fstat(handle, &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    if (int why = not_a_volume(st))
        return why;
    // A block device tells its size only by where its end is; the image
    // layer reads at offsets and never uses the descriptor's position.
    off_t end = lseek(handle, 0, SEEK_END);
    if (end < 0)
        return errno;
    *size = static_cast<uint64_t>(end);
    return 0;
}

int host_create(const char* path, uint16_t* handle)
{
    // O_EXCL: a file that is there already is someone's, never overwritten.
    int fd;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if (fd >= INSIDE_FIRST_HANDLE) {
        close(fd);
        unlink(path);
        return EMFILE;
    }
    window_attach(static_cast<uint16_t>(fd));
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

int host_rename(const char* from, const char* to)
{
    return rename(from, to) == 0 ? 0 : errno;
}

int host_remove(const char* path)
{
    return unlink(path) == 0 ? 0 : errno;
}

int host_flush_folder(const char* path)
{
    // The folder is the path up to its last slash; a bare name lives in the
    // current folder, and "/name" in the root.
    std::string folder(path);
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd;
    do {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // Some file systems cannot flush a folder and say so; their folders
    // are written as the files are, and nothing more can be done.
    int err = rc == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
    close(fd);
    return err;
}
