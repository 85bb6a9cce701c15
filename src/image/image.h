// Volumes held inside raw FAT disk images (floppy images, superfloppies and
// MBR-partitioned disks). plomek-set examines every image it is given before
// the walk, and registers the serial file found in each as a volume under a
// name of the form IMAGE:/DIR/NAME.SER (IMAGE:N:/... for primary partition
// N). dos_call then serves such a volume by that name: its handle stands for
// the file inside, and its reads and writes go through the file's cluster
// chain to the image beneath, through the host's 64-bit transfers. The walk,
// the reader and the repair see a file of the directory entry's size.
#pragma once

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

// The registered image volume called name, or -1.
int image_volume_named(const char* name);

// The host operations for the volumes inside images; error codes are the
// host's, or <cerrno> codes for refusals of the layer's own.
int image_open(int volume, HostAccess access, uint16_t* handle);
int image_close(uint16_t handle);
int image_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got);
int image_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put);
int image_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position);
int image_commit(uint16_t handle);

// Where byte offset of the file open on handle lies in its image. 0 when
// handle is not an image volume's or offset is outside the file.
int image_offset(uint16_t handle, uint32_t offset, uint64_t* at);

[[gnu::always_inline]] inline bool image_handle(uint16_t handle)
{
    return handle >= IMAGE_FIRST_HANDLE;
}
