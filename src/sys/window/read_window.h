// The read-ahead window, one for every host: read_window.cpp carries out
// host_read, host_write and host_seek for all of them, and each host's file
// (posix/file.cpp, windows/file.cpp) gives it the few operations below, which are
// all that touch the operating system. The host keeps open, close and
// commit, and attaches a window to each handle it opens.
//
// Two ways of carrying the services out, chosen when the tool is built:
//
// - PLOMEK_READ_AHEAD=1 (the default): the window keeps each handle's
//   position itself and serves reads from a block filled by reads at an
//   offset, so the reader's four services per record (seek, header, body,
//   position) cost a system call only when the block runs out. Writes go
//   straight to the file at the handle's offset and are copied into every
//   window over the same file.
// - PLOMEK_READ_AHEAD=0: every service is the host's straight one, one
//   system call (or one loop of them) on the handle's own position. The
//   benchmark compares the two.
//
// Both give the same bytes, counts, positions and error codes: only the
// number of system calls differs. (A window holds what it read: bytes that
// another process writes into that range while the file is open are seen
// once the window moves on. The tool works on a file nobody else writes;
// every volume is opened afresh.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/host.h"

// A position of 4 GiB or more cannot be described in 32 bits; refusing it
// keeps the tool from ever working with a wrapped size or offset.
constexpr uint64_t LARGEST_POSITION = 0xFFFFFFFFu;

// Which file a handle is open on: a write through one handle reaches the
// windows of every handle with the same identity.
struct FileIdentity {
    uint64_t volume;
    uint64_t file;
};

// Called by host_open once the file is open, and by host_close before the
// handle goes (and by host_open_inside and host_close_inside, for a volume
// inside a disk image, whose window is filled through inside_ops). A
// handle that gets no window (not a file on a disk, more handles than
// windows, no memory) is served the straight way.
void window_attach(uint16_t handle);
void window_detach(uint16_t handle);

// What each host provides beneath the window. Error codes are the host's.
//
// The straight services, on the handle's own position, for the build
// without the window and for handles without one.
int os_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got);
int os_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put);
int os_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position);
// 0 when the handle is open on a regular file, with its identity.
int os_identity(uint16_t handle, FileIdentity* id);
// Reads at offset at until count bytes or the end of the file; writes all
// count bytes at offset at. The handle's own position is not used. *got and
// *put count what arrived or was written, also on failure.
int os_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got);
int os_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put);
// The moves whose outcome is the system's to decide: one by distance from
// the end of the file, and one to a target before the start or past
// LARGEST_POSITION. *position is where the handle is afterwards: the new
// place on success, and on failure wherever the system leaves it (moved
// there all the same, or left alone).
int os_seek_end(uint16_t handle, int64_t distance, uint64_t* position);
int os_far_move(uint16_t handle, int64_t target, uint64_t* position);
