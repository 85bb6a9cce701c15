// The file operations under dos_call. dos_call does the register work
// (codes, halves, selectors, last_regs); a host only moves bytes. Each
// operation returns 0 on success or the host's error code (errno numbers on
// POSIX, the system's own on Windows). For the POSIX and Windows hosts,
// read, write and seek are the read-ahead window's (read_window.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

enum HostWhence { HOST_FROM_START, HOST_FROM_CURRENT, HOST_FROM_END };
enum HostAccess { HOST_READ_ONLY, HOST_READ_WRITE };

// Opens an existing file; never creates or truncates one.
int host_open(const char* path, HostAccess access, uint16_t* handle);
int host_close(uint16_t handle);
// Reads until count bytes or the end of the file: *got < count means the end.
int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got);
// *put counts the bytes that reached the file, also when the write fails
// part way: those bytes are changed all the same.
int host_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put);
// Moves the position; fails when the new position does not fit in 32 bits.
int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position);
// Flushes the data written through handle to stable storage.
int host_commit(uint16_t handle);
// The system's own words for an error code that a host operation returned,
// for a user to act on. Never null; the text lasts until the next call.
const char* host_error_text(int code);
// Reads or writes at a 64-bit offset, for disk images larger than the 32-bit
// positions above can reach; the handle's position is left undefined. The
// read stops early only at the end of the file; *put counts the bytes
// written, also when the write fails part way.
int host_read_at(uint16_t handle, uint8_t* dst, uint16_t count, uint64_t at, uint16_t* got);
int host_write_at(uint16_t handle, const uint8_t* src, uint16_t count, uint64_t at, uint16_t* put);
// The size in bytes of the file or device open on handle, at any size.
int host_size(uint16_t handle, uint64_t* size);
// The 64-bit transfers above at any length, in as many calls as it takes
// (src/sys/transfer_at.cpp, over the host's own). The read stops early only
// at the end of the file; a write that moves less than asked without
// failing is EIO. *got and *put count what was moved, also on failure.
int host_read_all_at(uint16_t handle, uint8_t* dst, uint64_t count, uint64_t at, uint64_t* got);
int host_write_all_at(uint16_t handle, const uint8_t* src, uint64_t count, uint64_t at, uint64_t* put);

// Creates path as a new file open for reading and writing; fails (EEXIST on POSIX, the system's code on Windows) when it exists.
int host_create(const char* path, uint16_t* handle);
// Renames from over to, replacing to in one step where the system allows (rename(2); MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
int host_rename(const char* from, const char* to);
int host_remove(const char* path);
// Flushes the folder that holds path, so that a create or rename in it survives a power cut (a no-op where the system has no such flush).
int host_flush_folder(const char* path);
// Copies every byte of the file open on from into the new, empty file open
// on to, by the cheapest means the system has (a shared-extent clone, an
// in-kernel copy), and leaves the holes of a sparse file as holes: an image
// of 2 TiB that holds 10 MB costs 10 MB of writes. Both positions are left
// undefined.
int host_copy(uint16_t from, uint16_t to);

// Files that lie inside another file (a serial file inside a disk image)
// are served by the layer that knows where their bytes lie, through these
// operations, which the program registers before its walk. Their handles
// are numbered from INSIDE_FIRST_HANDLE, below which every host's are, so
// that one comparison tells the two apart. The host reads, writes and
// moves on them as on a file (through its read-ahead window, filled by
// read_at), and hands opening, closing and flushing to the layer. Error
// codes are the host's, or <cerrno> codes for refusals of the layer's own.
struct InsideOps {
    // The file to open for the path name, or -1 when name is a plain path.
    int (*selected)(const char* name);
    int (*open)(int file, HostAccess access, uint16_t* handle);
    int (*close)(uint16_t handle);
    int (*read)(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got);
    int (*write)(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put);
    int (*seek)(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position);
    int (*commit)(uint16_t handle);
    // At an offset in the file, leaving the position alone. The read stops
    // early only at the end of the file; *got and *put count what was
    // moved, also on failure.
    int (*read_at)(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got);
    int (*write_at)(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put);
    // Which file the handle is open on, and the host's handle of the file
    // it lies in (0 if none).
    int (*file_of)(uint16_t handle);
    uint16_t (*host_of)(uint16_t handle);
};

constexpr uint16_t INSIDE_FIRST_HANDLE = 0xFF00;

// The operations in force: none until a program registers its own (null
// puts back none, under which no name is a file inside and every such
// handle is unknown).
extern const InsideOps* inside_ops;
void host_serve_inside(const InsideOps* ops);

[[gnu::always_inline]] inline bool inside_handle(uint16_t handle)
{
    return handle >= INSIDE_FIRST_HANDLE;
}

// Opens and closes file `file` inside another, as inside_ops->open and
// close do, with the host's window over it.
int host_open_inside(int file, HostAccess access, uint16_t* handle);
int host_close_inside(uint16_t handle);

// Called once by main, before anything is opened or printed: makes sure that
// standard input, output and error are open, so that no file the tool opens
// can take one of their numbers (a volume opened as descriptor 1 would
// receive the report). 1 when they are; 0 when one could not be made so,
// and the run must not go on.
int host_ready_std_descriptors();

// A repair's write-back and the line that reports it belong together: from
// host_hold_endings until host_release_endings, whatever would end the
// process from outside (a signal, a console event) waits, and then acts.
// A run stopped that way leaves no repair on disk without its line.
// Releasing what is not held does nothing.
void host_hold_endings();
void host_release_endings();
