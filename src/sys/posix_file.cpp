// File operations over POSIX descriptors.
//
// Two ways of carrying them out, chosen when the tool is built:
//
// - PLOMEK_READ_AHEAD=1 (the default): the host keeps each handle's position
//   itself and serves reads from a read-ahead window filled with pread, so
//   the reader's four services per record (seek, header, body, position)
//   cost a system call only when the window runs out. Writes go straight to
//   the file with pwrite and are copied into every window over the same file.
// - PLOMEK_READ_AHEAD=0: every service is one system call (or one loop of
//   them) on the descriptor's own position. The benchmark compares the two.
//
// Both give the same bytes, counts, positions and error codes: only the
// number of system calls differs. (A window holds what it read: bytes that
// another process writes into that range while the file is open are seen
// once the window moves on. The tool works on a file nobody else writes;
// every volume is opened afresh.)
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/host.h"
#include "sys/short_copy.h"

#ifndef PLOMEK_READ_AHEAD
#define PLOMEK_READ_AHEAD 1
#endif

namespace {

// A position of 4 GiB or more cannot be described in 32 bits; refusing it
// keeps the tool from ever working with a wrapped size or offset.
constexpr uint64_t LARGEST_POSITION = 0xFFFFFFFFu;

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

// The straight way: the descriptor's own position, one call per service.
[[gnu::noinline]] int direct_read(int fd, uint8_t* dst, uint16_t count, uint16_t* got)
{
    size_t done = 0;
    int err = read_fully(fd, dst, count, -1, &done);
    if (err == 0)
        *got = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int direct_write(int fd, const uint8_t* src, uint16_t count, uint16_t* put)
{
    size_t done = 0;
    int err = write_fully(fd, src, count, -1, &done);
    *put = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int direct_seek(int fd, HostWhence whence, int64_t distance, uint32_t* position)
{
    off_t at = lseek(fd, static_cast<off_t>(distance), whence_of(whence));
    if (at < 0)
        return errno;
    if (static_cast<uint64_t>(at) > LARGEST_POSITION)
        return EFBIG;
    *position = static_cast<uint32_t>(at);
    return 0;
}

#if PLOMEK_READ_AHEAD

// The window's first fill after a jump: enough for a record's header and a
// typical body, and little of the item data that follows it, which the walk
// skips and which must not be copied.
constexpr size_t SMALL_FILL = 256;
// Reading on through the file doubles each fill up to this bound.
constexpr size_t LARGEST_FILL = 256 * 1024;
// A read at most this far past the window's end still counts as reading on.
// Copying a page of item data along costs less than the system call that
// jumping over it would take; anything further is skipped, never copied.
constexpr uint64_t SHORT_HOP = 4096;
// Handles beyond this many open at once are served the straight way.
constexpr int WINDOWS = 8;

struct Window {
    int fd;            // -1: slot free
    dev_t device;      // which file, so that a write reaches every window on it
    ino_t inode;
    uint64_t position;  // the handle's position, kept here instead of the kernel's
    uint64_t start;     // file offset of bytes[0]
    size_t length;      // bytes of the file held, from start
    size_t last_fill;   // size asked of the last fill; 0 before the first
    uint8_t* bytes;     // LARGEST_FILL bytes
};

Window windows[WINDOWS] = {
    {-1, 0, 0, 0, 0, 0, 0, nullptr}, {-1, 0, 0, 0, 0, 0, 0, nullptr},
    {-1, 0, 0, 0, 0, 0, 0, nullptr}, {-1, 0, 0, 0, 0, 0, 0, nullptr},
    {-1, 0, 0, 0, 0, 0, 0, nullptr}, {-1, 0, 0, 0, 0, 0, 0, nullptr},
    {-1, 0, 0, 0, 0, 0, 0, nullptr}, {-1, 0, 0, 0, 0, 0, 0, nullptr},
};

// The tool works on one handle at a time; checking it first keeps the
// lookup to one comparison per service.
Window* recent = nullptr;

[[gnu::noinline]] Window* find_window(int fd)
{
    for (Window& w : windows)
        if (w.fd == fd)
            return recent = &w;
    return nullptr;
}

inline Window* window_of(int fd)
{
    return recent != nullptr && recent->fd == fd ? recent : find_window(fd);
}

// Gives an opened regular file a window. Anything else (a device, a pipe), a
// handle past the table or one whose window cannot be had keeps the straight
// way, where the kernel judges every move as it always has.
void attach_window(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    for (Window& w : windows) {
        if (w.fd < 0) {
            // Pages of the block that no fill reaches are never touched, so a
            // file read in small jumps costs little more memory than its fills.
            auto* bytes = static_cast<uint8_t*>(std::malloc(LARGEST_FILL));
            if (bytes == nullptr)
                return;
            w = Window{fd, st.st_dev, st.st_ino, 0, 0, 0, 0, bytes};
            recent = &w;
            return;
        }
    }
}

void detach_window(int fd)
{
    Window* w = window_of(fd);
    if (w == nullptr)
        return;
    std::free(w->bytes);
    *w = Window{-1, 0, 0, 0, 0, 0, 0, nullptr};
    recent = nullptr;
}

// Refills the window at w.position for a read that still wants `wanted`
// bytes. Reading on from the window's end grows the fill; a jump (item data
// skipped, or a move back before the window) starts again small.
int fill_window(Window& w, size_t wanted)
{
    uint64_t end = w.start + w.length;
    bool reading_on = w.last_fill != 0 && w.position >= end && w.position - end <= SHORT_HOP;
    size_t size = reading_on ? w.last_fill * 2 : SMALL_FILL;
    if (size < wanted)
        size = wanted;
    if (size > LARGEST_FILL)
        size = LARGEST_FILL;
    size_t got = 0;
    int err = read_fully(w.fd, w.bytes, size, static_cast<int64_t>(w.position), &got);
    w.start = w.position;
    w.length = got;
    w.last_fill = size;
    // An error past the bytes asked for (a bad block further on) is one the
    // straight read would not have met yet; it is met when the reader gets there.
    return got >= wanted ? 0 : err;
}

[[gnu::noinline]] int window_read(Window& w, uint8_t* dst, uint16_t count, uint16_t* got)
{
    size_t done = 0;
    while (done < count) {
        uint64_t end = w.start + w.length;
        if (w.position >= w.start && w.position < end) {
            size_t n = static_cast<size_t>(end - w.position);
            if (n > count - done)
                n = count - done;
            std::memcpy(dst + done, w.bytes + (w.position - w.start), n);
            w.position += n;
            done += n;
            continue;
        }
        int err = fill_window(w, count - done);
        if (err != 0) {
            // What arrived before the error is delivered and the position
            // moves past it, as the descriptor's own would.
            size_t n = w.length;
            std::memcpy(dst + done, w.bytes, n);
            w.position += n;
            return err;
        }
        if (w.length == 0)
            break;  // the end of the file
    }
    *got = static_cast<uint16_t>(done);
    return 0;
}

// Bytes just written at [at, at + count) replace what any window over the
// same file holds of them, so that a later read through any handle sees them.
void refresh_windows(const Window& writer, uint64_t at, const uint8_t* src, size_t count)
{
    for (Window& w : windows) {
        if (w.fd < 0 || w.device != writer.device || w.inode != writer.inode)
            continue;
        uint64_t from = at > w.start ? at : w.start;
        uint64_t end = w.start + w.length;
        uint64_t to = at + count < end ? at + count : end;
        if (from < to)
            std::memcpy(w.bytes + (from - w.start), src + (from - at), static_cast<size_t>(to - from));
    }
}

[[gnu::noinline]] int window_write(Window& w, const uint8_t* src, uint16_t count, uint16_t* put)
{
    uint64_t at = w.position;
    size_t done = 0;
    int err = write_fully(w.fd, src, count, static_cast<int64_t>(at), &done);
    refresh_windows(w, at, src, done);
    w.position += done;
    *put = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int window_seek(Window& w, HostWhence whence, int64_t distance, uint32_t* position)
{
    int64_t target = 0;
    if (whence == HOST_FROM_END) {
        // The size is the kernel's to know; this is one call per volume.
        off_t at = lseek(w.fd, static_cast<off_t>(distance), SEEK_END);
        if (at < 0)
            return errno;
        target = at;
    } else {
        int64_t base = whence == HOST_FROM_START ? 0 : static_cast<int64_t>(w.position);
        if (__builtin_add_overflow(base, distance, &target) || target < 0)
            return EINVAL;
        if (static_cast<uint64_t>(target) > LARGEST_POSITION) {
            // Far out of the tool's range: let the kernel judge the move, so
            // that it fails or lands exactly as it would on the descriptor.
            off_t at = lseek(w.fd, static_cast<off_t>(target), SEEK_SET);
            if (at < 0)
                return errno;
            target = at;
        }
    }
    // Like the descriptor's, the position moves even when it is then refused.
    w.position = static_cast<uint64_t>(target);
    if (w.position > LARGEST_POSITION)
        return EFBIG;
    *position = static_cast<uint32_t>(w.position);
    return 0;
}

#else

void attach_window(int) {}
void detach_window(int) {}

#endif

}  // namespace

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
    if (fd > 0xFFFF) {
        close(fd);
        return EMFILE;
    }
    attach_window(fd);
    *handle = static_cast<uint16_t>(fd);
    return 0;
}

int host_close(uint16_t handle)
{
    detach_window(handle);
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return close(handle) == 0 ? 0 : errno;
}

namespace {

// What the services do when their fast path below does not apply.
[[gnu::noinline]] int long_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle))
        return window_read(*w, dst, count, got);
#endif
    return direct_read(handle, dst, count, got);
}

[[gnu::noinline]] int long_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle))
        return window_seek(*w, whence, distance, position);
#endif
    return direct_seek(handle, whence, distance, position);
}

}  // namespace

// The reader calls these four times a record, so the common case (the one
// handle in use, the bytes inside its window) is kept free of calls.
int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
#if PLOMEK_READ_AHEAD
    Window* w = recent;
    if (w != nullptr && w->fd == handle) {
        // The offset wraps round to a huge value when the position is
        // before the window. A read of nothing (whose destination may be
        // null) goes the long way, which copies nothing.
        uint64_t into = w->position - w->start;
        if (into <= w->length && count - 1u < w->length - into) {
            short_copy(dst, w->bytes + into, count);
            w->position += count;
            *got = count;
            return 0;
        }
    }
#endif
    // The long way reports through a local of its own: the address of *got
    // handed to a call would keep the caller's count in memory on the fast
    // path as well, a store and a load more on every read.
    uint16_t n = 0;
    int err = long_read(handle, dst, count, &n);
    if (err == 0)
        *got = n;
    return err;
}

int host_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle))
        return window_write(*w, src, count, put);
#endif
    return direct_write(handle, src, count, put);
}

int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
#if PLOMEK_READ_AHEAD
    Window* w = recent;
    if (w != nullptr && w->fd == handle) {
        // The reader's moves: to a record, and by 0 to learn the position.
        if (whence == HOST_FROM_START && static_cast<uint64_t>(distance) <= LARGEST_POSITION) {
            w->position = static_cast<uint64_t>(distance);
            *position = static_cast<uint32_t>(distance);
            return 0;
        }
        if (whence == HOST_FROM_CURRENT && distance == 0 && w->position <= LARGEST_POSITION) {
            *position = static_cast<uint32_t>(w->position);
            return 0;
        }
    }
#endif
    uint32_t at = 0;  // as in host_read
    int err = long_seek(handle, whence, distance, &at);
    if (err == 0)
        *position = at;
    return err;
}

int host_commit(uint16_t handle)
{
    int rc;
    do {
        rc = fdatasync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}
