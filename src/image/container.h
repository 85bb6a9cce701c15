// What the floppy containers (ImageDisk, TeleDisk) share: each records a
// disk sector by sector, every sector with its own cylinder, head and
// number, stored whole, as one byte repeated, or not at all, and flagged
// when the original disk gave a data error. The disk they stand for is the
// sectors in cylinder, head and number order, as a raw dump holds them.
// Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/source.h"
#include "sys/host.h"

enum SectorKind : uint8_t {
    SECTOR_STORED,   // its bytes lie at file_at in the container
    SECTOR_FILLED,   // one byte, fill, repeated
    SECTOR_MISSING,  // not read from the original disk: no bytes at all
};

struct DiskSector {
    uint64_t file_at;     // stored: its first byte in the container
    uint64_t record_at;   // where the format's record of it begins
    uint32_t size;        // bytes
    uint8_t cylinder, head, number;
    uint8_t kind;         // SectorKind
    uint8_t fill;         // filled: the byte repeated
    uint8_t data_error;   // read with a data error on the original disk
    uint8_t record_type;  // the format's own mark for the record
};

// The sectors in disk order, all of one size.
struct SectorDisk {
    DiskSector* sectors;
    uint32_t count;
    uint32_t sector_size;
};

// Puts the count sectors found (freed by the call when it fails) in disk
// order into disk. 0 after writing into why what keeps them from making a
// whole disk of one geometry: a track missing, a sector number missing or
// given twice, a track with more sectors or other sizes than the first.
int place_sectors(DiskSector* found, uint32_t count, SectorDisk& disk, char* why, size_t room);

// The disk's bytes: stored sectors read from the container, filled ones
// made. A sector that was never read reads as zeros, as in a raw dump of
// the disk; sector_disk_flaw tells it apart, before anything is written.
int sector_disk_read(const SectorDisk& disk, uint16_t host, uint64_t at, uint8_t* dst, size_t count,
                     size_t* got);
// The first sector in [at, at + count) that was not read from the original
// disk or read with a data error, described into why ("cylinder C head H
// sector S was ..."). 1 when there is one.
int sector_disk_flaw(const SectorDisk& disk, uint64_t at, uint64_t count, char* why, size_t room);
// Where byte at of the disk lies in the container: 0 when it is not stored
// there byte for byte.
int sector_disk_where(const SectorDisk& disk, uint64_t at, uint64_t* file_at);

// Writes count bytes at offset at of the disk into the stored sectors in
// place; for each filled sector it meets, calls expand, which must make it
// stored (rewriting the container with the sector's new bytes, given whole)
// and update the disk. Unread sectors fail with EIO, before anything of the
// transfer is written.
using ExpandSector = int (*)(Source& s, uint32_t index, const uint8_t* bytes);
int sector_disk_write(Source& s, SectorDisk& disk, uint64_t at, const uint8_t* src, size_t count, size_t* put,
                      ExpandSector expand);

// A container rewritten: the new file is made beside the old one, from
// pieces that are either a range of the old file or bytes given, flushed,
// renamed over the old one and the folder flushed; the source is then open
// on the new file. On failure before the rename the old file is whole and
// the new one removed. *replaced says whether the new file took the old
// one's place, which it may have done even when the call fails after (the
// folder's flush, the new file's reopening).
struct RewritePiece {
    uint64_t old_at;       // a range of the old container, when bytes is null
    uint64_t length;
    const uint8_t* bytes;  // else these length bytes
};
int rewrite_container(Source& s, const RewritePiece* pieces, size_t count, bool* replaced);

// Big- and little-endian numbers in container headers.
inline uint32_t get_le16(const uint8_t* p) { return p[0] | p[1] << 8; }
inline uint32_t get_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint64_t get_be64(const uint8_t* p)
{
    return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}
inline void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reads the whole container into memory (freed by the caller), for the
// formats small enough to parse that way: 0 with why when it is larger
// than limit or cannot be read.
uint8_t* read_container(Source& s, uint64_t limit, char* why, size_t room);
