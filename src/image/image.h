// Volumes held inside FAT disk images (floppy images, superfloppies, and
// disks partitioned by an MBR, with or without logical partitions, or by a
// GPT), whatever file keeps the disk's bytes (image/source.h). plomek-set
// examines every image it is given before the walk, and registers the
// serial file found in each as a volume under a name of the form
// IMAGE:/DIR/NAME.SER (IMAGE:N:/... for partition N). dos_call then opens
// such a volume by that name through image_inside: its handle stands for
// the file inside, and its reads and writes go through the file's cluster
// chain to the disk beneath (with the read-ahead window, the host serves
// the handle as it serves a file's and fills its window through read_at).
// The walk, the reader and the repair see a file of the directory entry's
// size. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/host.h"

// What the examination of one path found, for run/ to say.
enum ImageKind {
    IMAGE_NOT_IMAGE,   // no disk image: the walk reads it as a serial file
    IMAGE_VOLUME,      // the serial file inside was found sound and registered
    IMAGE_NO_FAT,      // a disk image that holds no FAT file system: text says what it holds
    IMAGE_DAMAGED,     // refused before anything is written: text says why
    IMAGE_NO_FILE,     // no .SER file, or none by the name wanted
    IMAGE_DIRECTORY,   // the name wanted is a directory's
    IMAGE_SEVERAL,     // several candidates: list names them, text is a --name that picks the first
    IMAGE_UNREADABLE,  // error is the host's code, 0 when the image is shorter than it says
    IMAGE_NO_MEMORY,
    IMAGE_REFUSED_FORMAT,  // a format refused by name: text names it
    // The file was registered, but some of its bytes lie where its container
    // says the original disk was not read, or read with a data error: text
    // says where ("cylinder C head H sector S was ..."), inside names the
    // file. A check walks it; a repair must not.
    IMAGE_FLAWED,
};

constexpr size_t VERDICT_ROOM = 1200;

struct ImageVerdict {
    ImageKind kind;
    const char* image;  // the path examined
    int partition;      // IMAGE_VOLUME: where the file lies (0: no partition table)
    int error;
    char text[VERDICT_ROOM];
    // FAT-typed partitions that hold no FAT and were left alone, as
    // "partition 1 (exFAT), ..."; empty when none.
    char skipped[VERDICT_ROOM];
    char inside[VERDICT_ROOM];  // IMAGE_FLAWED: the file's path inside the image
    // IMAGE_SEVERAL: the candidates' volume names, ", " between them (the
    // caller frees it).
    char* list;
};

// plomek-set, before anything is written: examines path, given as volume k
// (0-based). A disk image must hold exactly one serial file (the one named
// by wanted when it is not null: "/DIR/NAME.SER", or "N:/DIR/NAME.SER" for
// partition N) whose cluster chain is sound; it is then registered as
// volume k. Opens nothing for writing.
void image_examine(const char* path, uint32_t k, const char* wanted, ImageVerdict& v);
// plomek: 1 when the file open on host is a disk image of any kind. Reads
// at offsets, leaving the handle's position undefined.
int image_is_disk(uint16_t host);
// The name under which the volume given as paths[k] is opened: the file
// inside the image, or null when that path is not an image.
const char* image_volume_name(uint32_t k);
// Forgets every image volume (at the end of plomek-set's run).
void image_forget_all();

// The walk is about to open volume k (0-based): image_selected then gives
// its image volume, if it has one.
void image_select(uint32_t k);
// The operations that serve the registered volumes to the host (see
// InsideOps in sys/host.h); plomek-set registers them for its walk.
// Positions are in the file inside, which is served through its extents
// and cannot grow.
extern const InsideOps image_inside;

// Where byte offset of the file open on handle lies in its image. 0 when
// handle is not an image volume's or offset is outside the file.
int image_offset(uint16_t handle, uint32_t offset, uint64_t* at);
// Where it lies in the container that holds the disk image: 0 when the
// image is a raw one (the image offset is the file's) or the byte is not
// stored there as it is.
int image_container_offset(uint16_t handle, uint32_t offset, uint64_t* at);
