// The file services of every host, over the read-ahead window (see
// read_window.h). Nothing here touches the operating system: what must,
// goes through the host's os_* operations, and a volume inside a disk
// image through the operations registered for it (inside_ops), which
// reach the image through the host.
#include "sys/window/read_window.h"

#include <cstdlib>
#include <cstring>

#include "sys/window/short_copy.h"

#ifndef PLOMEK_READ_AHEAD
#define PLOMEK_READ_AHEAD 1
#endif

namespace {

// The straight services, for the build without the window and for handles
// without one: a volume inside a disk image is the image layer's.
int straight_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    return inside_handle(handle) ? inside_ops->read(handle, dst, count, got) : os_read(handle, dst, count, got);
}

int straight_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    return inside_handle(handle) ? inside_ops->write(handle, src, count, put) : os_write(handle, src, count, put);
}

int straight_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    return inside_handle(handle) ? inside_ops->seek(handle, whence, distance, position)
                                : os_seek(handle, whence, distance, position);
}

#if PLOMEK_READ_AHEAD

// What lies beneath a window: the file the host opened, or the file inside a
// disk image, whose offsets the image layer maps onto the image's clusters.
// A window over either keeps the file's own offsets.
int source_identity(uint16_t handle, FileIdentity* id)
{
    if (!inside_handle(handle))
        return os_identity(handle, id);
    // Apart from every file of a disk, which has its device's number here.
    *id = FileIdentity{~uint64_t{0}, static_cast<uint64_t>(inside_ops->file_of(handle))};
    return 0;
}

int source_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got)
{
    return inside_handle(handle) ? inside_ops->read_at(handle, dst, count, at, got)
                                : os_read_at(handle, dst, count, at, got);
}

int source_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put)
{
    return inside_handle(handle) ? inside_ops->write_at(handle, src, count, at, put)
                                : os_write_at(handle, src, count, at, put);
}

// The inside layer refuses a move outside the file's 32-bit range and leaves
// the position where it was, as its straight service does.
int inside_move(uint16_t handle, HostWhence whence, int64_t distance, uint64_t* position)
{
    uint32_t now = 0;
    int err = inside_ops->seek(handle, whence, distance, &now);
    if (err == 0)
        *position = now;
    return err;
}

int source_seek_end(uint16_t handle, int64_t distance, uint64_t* position)
{
    return inside_handle(handle) ? inside_move(handle, HOST_FROM_END, distance, position)
                                : os_seek_end(handle, distance, position);
}

int source_far_move(uint16_t handle, int64_t target, uint64_t* position)
{
    return inside_handle(handle) ? inside_move(handle, HOST_FROM_START, target, position)
                                : os_far_move(handle, target, position);
}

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
    int handle;         // -1: slot free
    FileIdentity file;  // so that a write reaches every window on the file
    uint64_t position;  // the handle's position, kept here instead of the system's
    uint64_t start;     // file offset of bytes[0]
    size_t length;      // bytes of the file held, from start
    size_t last_fill;   // size asked of the last fill; 0 before the first
    uint8_t* bytes;     // LARGEST_FILL bytes
};

constexpr Window FREE = {-1, {0, 0}, 0, 0, 0, 0, nullptr};

Window windows[WINDOWS] = {FREE, FREE, FREE, FREE, FREE, FREE, FREE, FREE};

// The tool works on one handle at a time; checking it first keeps the
// lookup to one comparison per service.
Window* recent = nullptr;

[[gnu::noinline]] Window* find_window(uint16_t handle)
{
    for (Window& w : windows)
        if (w.handle == handle)
            return recent = &w;
    return nullptr;
}

inline Window* window_of(uint16_t handle)
{
    return recent != nullptr && recent->handle == handle ? recent : find_window(handle);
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
    int err = source_read_at(static_cast<uint16_t>(w.handle), w.bytes, size, w.position, &got);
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
            // moves past it, as the handle's own would.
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
        if (w.handle < 0 || w.file.volume != writer.file.volume || w.file.file != writer.file.file)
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
    int err = source_write_at(static_cast<uint16_t>(w.handle), src, count, at, &done);
    refresh_windows(w, at, src, done);
    w.position += done;
    *put = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int window_seek(Window& w, HostWhence whence, int64_t distance, uint32_t* position)
{
    uint16_t handle = static_cast<uint16_t>(w.handle);
    uint64_t now = w.position;
    int err = 0;
    if (whence == HOST_FROM_END) {
        // The size is the system's to know; this is one call per volume.
        err = source_seek_end(handle, distance, &now);
    } else {
        int64_t base = whence == HOST_FROM_START ? 0 : static_cast<int64_t>(w.position);
        int64_t target = 0;
        // A sum beyond 64 bits (base is never negative, so it overflows
        // upwards) is a move no system can make: refused as one before the
        // start is.
        if (__builtin_add_overflow(base, distance, &target))
            target = -1;
        if (target < 0 || static_cast<uint64_t>(target) > LARGEST_POSITION)
            err = source_far_move(handle, target, &now);
        else
            now = static_cast<uint64_t>(target);
    }
    w.position = now;
    if (err != 0)
        return err;
    *position = static_cast<uint32_t>(now);
    return 0;
}

#endif

// What the services do when their fast path below does not apply.
[[gnu::noinline]] int long_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle))
        return window_read(*w, dst, count, got);
#endif
    return straight_read(handle, dst, count, got);
}

[[gnu::noinline]] int long_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle))
        return window_seek(*w, whence, distance, position);
#endif
    return straight_seek(handle, whence, distance, position);
}

}  // namespace

#if PLOMEK_READ_AHEAD

void window_attach(uint16_t handle)
{
    FileIdentity file{};
    if (source_identity(handle, &file) != 0)
        return;
    for (Window& w : windows) {
        if (w.handle < 0) {
            // Pages of the block that no fill reaches are never touched, so a
            // file read in small jumps costs little more memory than its fills.
            auto* bytes = static_cast<uint8_t*>(std::malloc(LARGEST_FILL));
            if (bytes == nullptr)
                return;
            w = Window{handle, file, 0, 0, 0, 0, bytes};
            recent = &w;
            return;
        }
    }
}

void window_detach(uint16_t handle)
{
    Window* w = window_of(handle);
    if (w == nullptr)
        return;
    std::free(w->bytes);
    *w = FREE;
    recent = nullptr;
}

#else

void window_attach(uint16_t) {}
void window_detach(uint16_t) {}

#endif

// The reader calls these four times a record, so the common case (the one
// handle in use, the bytes inside its window) is kept free of calls.
int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
#if PLOMEK_READ_AHEAD
    Window* w = recent;
    if (w != nullptr && w->handle == handle) {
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
    return straight_write(handle, src, count, put);
}

int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
#if PLOMEK_READ_AHEAD
    Window* w = recent;
    if (w != nullptr && w->handle == handle) {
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

// The byte sources' reads and writes, at offsets inside a disk image. With a
// window they are a move and the window's own read or write, so a walk
// through an image's clusters is served from the block as a file's is.
int host_read_at(uint16_t handle, uint8_t* dst, uint16_t count, uint64_t at, uint16_t* got)
{
#if PLOMEK_READ_AHEAD
    Window* w = recent;
    if (w != nullptr && w->handle == handle) {
        uint64_t into = at - w->start;
        if (into <= w->length && count - 1u < w->length - into) {
            short_copy(dst, w->bytes + into, count);
            w->position = at + count;
            *got = count;
            return 0;
        }
    }
    if (Window* slow = window_of(handle)) {
        slow->position = at;
        uint16_t n = 0;
        int err = window_read(*slow, dst, count, &n);
        *got = n;
        return err;
    }
#endif
    size_t n = 0;
    int err = os_read_at(handle, dst, count, at, &n);
    *got = static_cast<uint16_t>(n);
    return err;
}

int host_write_at(uint16_t handle, const uint8_t* src, uint16_t count, uint64_t at, uint16_t* put)
{
#if PLOMEK_READ_AHEAD
    if (Window* w = window_of(handle)) {
        w->position = at;
        return window_write(*w, src, count, put);
    }
#endif
    size_t n = 0;
    int err = os_write_at(handle, src, count, at, &n);
    *put = static_cast<uint16_t>(n);
    return err;
}

int host_open_inside(int file, HostAccess access, uint16_t* handle)
{
    int err = inside_ops->open(file, access, handle);
#if PLOMEK_READ_AHEAD
    if (err == 0) {
        // The image's own handle is read only to fill the window over the
        // file inside: a window of its own would copy every byte twice.
        window_detach(inside_ops->host_of(*handle));
        window_attach(*handle);
    }
#endif
    return err;
}

int host_close_inside(uint16_t handle)
{
    window_detach(handle);
    return inside_ops->close(handle);
}
