// Volumes held inside raw FAT disk images (floppy images, superfloppies and
// MBR-partitioned disks). plomek-set examines every image it is given before
// the walk, and registers the serial file found in each as a volume under a
// name of the form IMAGE:/DIR/NAME.SER (IMAGE:N:/... for primary partition
// N). dos_call then opens such a volume by that name: its handle stands for
// the file inside, and its reads and writes go through the file's cluster
// chain to the image beneath, through the host's 64-bit transfers (with the
// read-ahead window, the host serves the handle as it serves a file's and
// fills its window through image_read_at). The walk,
// the reader and the repair see a file of the directory entry's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/host.h"

// plomek-set, before anything is written: examines each of the count paths.
// A path that is a disk image must hold exactly one serial file (the one
// named by wanted when it is not null) whose cluster chain is sound; each
// image that fails gets its line. 1 when every path may be walked.
int image_examine_all(char* const* paths, uint32_t count, const char* wanted);
// The name under which the volume given as paths[k] is opened: the file
// inside the image, or null when that path is not an image.
const char* image_volume_name(uint32_t k);
// Forgets every image volume (at the end of plomek-set's run).
void image_forget_all();

// The walk is about to open volume k (0-based): image_selected then gives
// its image volume, if it has one.
void image_select(uint32_t k);
// The image volume to open for path name: the selected volume when name is
// its name, else -1 (name is a plain path).
int image_selected(const char* name);

// The host operations for the volumes inside images; error codes are the
// host's, or <cerrno> codes for refusals of the layer's own. Positions are
// in the file inside, which is served through its extents and cannot grow.
int image_open(int volume, HostAccess access, uint16_t* handle);
int image_close(uint16_t handle);
int image_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got);
int image_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put);
int image_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position);
int image_commit(uint16_t handle);
// The same transfers at an offset in the file, leaving the position alone,
// for the read-ahead window. The read stops early only at the end of the
// file; *got and *put count what was moved, also on failure.
int image_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got);
int image_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put);
// The registered volume open on handle (-1 if none), and the host's handle
// of its image (0 if none).
int image_volume_of(uint16_t handle);
uint16_t image_host_of(uint16_t handle);

// Where byte offset of the file open on handle lies in its image. 0 when
// handle is not an image volume's or offset is outside the file.
int image_offset(uint16_t handle, uint32_t offset, uint64_t* at);
// Where it lies in the container that holds the disk image: 0 when the
// image is a raw one (the image offset is the file's) or the byte is not
// stored there as it is.
int image_container_offset(uint16_t handle, uint32_t offset, uint64_t* at);

[[gnu::always_inline]] inline bool image_handle(uint16_t handle)
{
    return handle >= IMAGE_FIRST_HANDLE;
}
