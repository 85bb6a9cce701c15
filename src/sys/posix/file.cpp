// File operations over POSIX descriptors: open, close and commit, and
// beneath the read-ahead window (read_window.cpp, which carries out the
// reads, writes and moves) the operations that reach the kernel: read and
// write at the descriptor's position or with pread and pwrite at an offset,
// lseek, and fstat for which file a descriptor is open on.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/host.h"
#include "sys/window/read_window.h"

namespace {

int whence_of(HostWhence whence)
{
    return whence == HOST_FROM_START ? SEEK_SET : whence == HOST_FROM_CURRENT ? SEEK_CUR : SEEK_END;
}

// Reads until count bytes or the end of the file, from the descriptor's
// position (at < 0) or from offset at. The callers take a short count to mean
// the end of the file, so a read that the kernel cuts short or a signal
// interrupts is carried on. *got counts what arrived, also on failure.
int read_fully(int fd, uint8_t* dst, size_t count, int64_t at, size_t* got)
{
    size_t done = 0;
    int err = 0;
    while (done < count) {
        ssize_t n = at < 0 ? read(fd, dst + done, count - done)
                           : pread(fd, dst + done, count - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return err;
}

// Writes all count bytes, at the descriptor's position (at < 0) or at
// offset at. *put counts what was written, also on failure.
int write_fully(int fd, const uint8_t* src, size_t count, int64_t at, size_t* put)
{
    size_t done = 0;
    int err = 0;
    while (done < count) {
        ssize_t n = at < 0 ? write(fd, src + done, count - done)
                           : pwrite(fd, src + done, count - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    *put = done;
    return err;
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

int host_open(const char* path, HostAccess access, uint16_t* handle)
{
    // Never O_CREAT or O_TRUNC: a mistyped path must not make a new file.
    int flags = (access == HOST_READ_ONLY ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY;
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if (fd >= IMAGE_FIRST_HANDLE) {
        close(fd);
        return EMFILE;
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

int host_size(uint16_t handle, uint64_t* size)
{
    struct stat st;
    if (fstat(handle, &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    // A block device tells its size only by where its end is; the image
    // layer reads at offsets and never uses the descriptor's position.
    off_t end = lseek(handle, 0, SEEK_END);
    if (end < 0)
        return errno;
    *size = static_cast<uint64_t>(end);
    return 0;
}
