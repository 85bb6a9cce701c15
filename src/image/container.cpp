// The floppy containers' common part: sectors placed in disk order, the
// disk's bytes read and written through them, and the rewrite of a
// container into a new file that replaces the old one in one step.
#include "image/container.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/host.h"

namespace {

// Packs a sector's place into one sortable key, cylinder in the top half and head above number:
// cylinder 2, head 1, sector 5 gives 0x20105, so comparing keys orders by cylinder, then head,
// then sector number.
uint32_t place_of(const DiskSector& d)
{
    return static_cast<uint32_t>(d.cylinder) << 16 | d.head << 8 | d.number;
}

bool before(const DiskSector& a, const DiskSector& b)
{
    return place_of(a) < place_of(b);
}

// Frees the sector list and fills in the reason, returning 0 so a caller can refuse and release
// found in one statement.
int refuse(DiskSector* found, char* why, size_t room, const char* text)
{
    std::free(found);
    std::snprintf(why, room, "%s", text);
    return 0;
}

// The track that begins at found[first] against the expected one: the
// same cylinder and head, sectors numbered base, base + 1, ... per_track
// of them, all of size bytes. Its length is returned in *length.
int check_track(const DiskSector* found, uint32_t first, uint32_t count, uint32_t cylinder, uint32_t head,
                const DiskSector& model, uint32_t per_track, uint32_t* length, char* why, size_t room)
{
    // Sectors are sorted, so the expected track must start exactly here; if the next sector
    // belongs to a later cylinder or head, this track is absent.
    const DiskSector& t = found[first];
    if (t.cylinder != cylinder || t.head != head) {
        std::snprintf(why, room, "cylinder %u head %u is missing", cylinder, head);
        return 0;
    }
    // Counts the run of sectors sharing this cylinder and head; the run length is stored even when
    // the track is then refused.
    uint32_t n = 0;
    while (first + n < count && found[first + n].cylinder == cylinder && found[first + n].head == head)
        n++;
    *length = n;
    for (uint32_t i = 0; i < n; i++) {
        const DiskSector& d = found[first + i];
        // Sorting puts equal sector numbers side by side, so comparing each sector with the
        // previous one is enough to find a duplicate.
        if (i > 0 && d.number == found[first + i - 1].number) {
            std::snprintf(why, room, "cylinder %u head %u holds sector %u twice", cylinder, head, d.number);
            return 0;
        }
        // Numbering starts at the first sector of the disk: with a base of 1 and 9 per track, a
        // track must hold sectors 1 to 9 in order.
        uint32_t expected = model.number + i;
        // Sectors past per_track are not checked for numbering here; the count check below reports
        // them as a track that is too long.
        if (i < per_track && d.number != expected) {
            std::snprintf(why, room, "cylinder %u head %u has no sector %u", cylinder, head, expected);
            return 0;
        }
        if (d.size != model.size) {
            std::snprintf(why, room, "sector %u of cylinder %u head %u holds %u bytes where the first holds %u",
                          d.number, cylinder, head, d.size, model.size);
            return 0;
        }
    }
    // A short track names the first sector number it lacks; a long one is compared with the first
    // track's count.
    if (n != per_track) {
        if (n < per_track)
            std::snprintf(why, room, "cylinder %u head %u has no sector %u", cylinder, head,
                          model.number + n);
        else
            std::snprintf(why, room, "cylinder %u head %u has %u sectors where cylinder 0 head 0 has %u",
                          cylinder, head, n, per_track);
        return 0;
    }
    return 1;
}

}  // namespace

// Takes ownership of found: every refusal frees it, and on success it becomes the disk's sector
// table, so the caller must not free it either way.
int place_sectors(DiskSector* found, uint32_t count, SectorDisk& disk, char* why, size_t room)
{
    if (count == 0)
        return refuse(found, why, room, "it holds no sectors");
    // Most containers list the sectors in order already.
    if (!std::is_sorted(found, found + count, before))
        std::sort(found, found + count, before);
    // After sorting, the last sector has the highest cylinder; heads must be taken from every
    // sector, since any track may use the highest head.
    uint32_t cylinders = found[count - 1].cylinder + 1u;
    uint32_t heads = 0;
    for (uint32_t i = 0; i < count; i++)
        heads = std::max(heads, found[i].head + 1u);
    // Sectors per track come from the first track alone; every other track is held to that count.
    uint32_t per_track = 0;
    while (per_track < count && found[per_track].cylinder == found[0].cylinder &&
           found[per_track].head == found[0].head)
        per_track++;
    // Walks every cylinder and head in order and demands a full track for each: 80 cylinders, 2
    // heads and 9 per track need 1440 sectors.
    uint32_t at = 0;
    for (uint32_t c = 0; c < cylinders; c++)
        for (uint32_t h = 0; h < heads; h++) {
            uint32_t length = 0;
            // The sectors ran out before the grid was covered, so this track and every later one
            // are missing.
            if (at == count) {
                std::snprintf(why, room, "cylinder %u head %u is missing", c, h);
                std::free(found);
                return 0;
            }
            if (!check_track(found, at, count, c, h, found[0], per_track, &length, why, room)) {
                std::free(found);
                return 0;
            }
            at += length;
        }
    // All sectors share the first one's size, because check_track refuses any other size.
    disk = SectorDisk{found, count, found[0].size};
    return 1;
}

uint8_t* read_container(Source& s, uint64_t limit, char* why, size_t room)
{
    // Checked before allocating, so an oversized file is refused without trying to hold it in
    // memory.
    if (s.file_size > limit) {
        std::snprintf(why, room, "it is larger than any floppy disk's container (%llu bytes)",
                      static_cast<unsigned long long>(s.file_size));
        return nullptr;
    }
    // At least one byte is allocated, so an empty file still gets a buffer it can free; the caller
    // owns the result.
    auto* bytes = static_cast<uint8_t*>(std::malloc(s.file_size > 0 ? s.file_size : 1));
    if (bytes == nullptr) {
        std::snprintf(why, room, "there is not enough memory to read it");
        return nullptr;
    }
    uint64_t got = 0;
    int err = host_read_all_at(s.host, bytes, s.file_size, 0, &got);
    // A read that ends early with no error means the file is now shorter than the size recorded
    // when it was opened.
    if (err != 0 || got != s.file_size) {
        std::snprintf(why, room, "reading it at byte %llu failed (%s)", static_cast<unsigned long long>(got),
                      err != 0 ? host_error_text(err) : "it is shorter than it was");
        std::free(bytes);
        return nullptr;
    }
    return bytes;
}

int sector_disk_read(const SectorDisk& disk, uint16_t host, uint64_t at, uint8_t* dst, size_t count,
                     size_t* got)
{
    *got = 0;
    // The disk's size is its sector count times the sector size; reads are clipped to it, and a
    // read starting at or past the end returns 0 with nothing read.
    uint64_t size = static_cast<uint64_t>(disk.count) * disk.sector_size;
    if (at >= size)
        return 0;
    if (count > size - at)
        count = static_cast<size_t>(size - at);
    // Each pass covers one sector piece: with 512-byte sectors, reading 100 bytes at 1000 takes 24
    // bytes from sector 1 at offset 488, then 76 from sector 2.
    while (*got < count) {
        uint64_t here = at + *got;
        const DiskSector& d = disk.sectors[here / disk.sector_size];
        uint32_t into = static_cast<uint32_t>(here % disk.sector_size);
        size_t n = std::min<size_t>(count - *got, disk.sector_size - into);
        // Filled sectors read back as their fill byte; any other sector that is not stored reads
        // as zeros.
        if (d.kind != SECTOR_STORED) {
            std::memset(dst + *got, d.kind == SECTOR_FILLED ? d.fill : 0, n);
        } else {
            // One host call a sector: the host's read-ahead window serves
            // the records that follow one another from memory.
            uint64_t moved = 0;
            int err = host_read_all_at(host, dst + *got, n, d.file_at + into, &moved);
            if (err == 0 && moved < n)
                err = EIO;  // the container shrank since it was opened
            if (err != 0) {
                *got += static_cast<size_t>(moved);
                return err;
            }
        }
        *got += n;
    }
    return 0;
}

int sector_disk_flaw(const SectorDisk& disk, uint64_t at, uint64_t count, char* why, size_t room)
{
    uint64_t size = static_cast<uint64_t>(disk.count) * disk.sector_size;
    if (count == 0 || at >= size)
        return 0;
    // The range is clipped to the disk, and every sector it touches is checked; the first missing
    // or badly read one is described.
    uint64_t last = std::min(at + count, size) - 1;
    for (uint64_t i = at / disk.sector_size; i <= last / disk.sector_size; i++) {
        const DiskSector& d = disk.sectors[i];
        if (d.kind != SECTOR_MISSING && !d.data_error)
            continue;
        std::snprintf(why, room, "cylinder %u head %u sector %u %s", d.cylinder, d.head, d.number,
                      d.kind == SECTOR_MISSING ? "was not read from the original disk"
                                               : "was read with a data error");
        return 1;
    }
    return 0;
}

int sector_disk_where(const SectorDisk& disk, uint64_t at, uint64_t* file_at)
{
    // A file position exists only for stored sectors; positions in filled or missing sectors, or
    // past the end, return 0.
    if (at >= static_cast<uint64_t>(disk.count) * disk.sector_size)
        return 0;
    const DiskSector& d = disk.sectors[at / disk.sector_size];
    if (d.kind != SECTOR_STORED)
        return 0;
    *file_at = d.file_at + at % disk.sector_size;
    return 1;
}

int sector_disk_write(Source& s, SectorDisk& disk, uint64_t at, const uint8_t* src, size_t count, size_t* put,
                      ExpandSector expand)
{
    *put = 0;
    uint64_t size = static_cast<uint64_t>(disk.count) * disk.sector_size;
    // Written as count > size - at so the check cannot overflow; a write that does not fit is
    // refused before anything changes.
    if (at > size || count > size - at)
        return ENOSPC;
    // A missing sector anywhere in the range refuses the whole write up front, so nothing is left
    // half written because of one.
    for (uint64_t i = at / disk.sector_size; count > 0 && i <= (at + count - 1) / disk.sector_size; i++)
        if (disk.sectors[i].kind == SECTOR_MISSING)
            return EIO;
    uint8_t* whole = nullptr;
    int err = 0;
    while (*put < count && err == 0) {
        uint64_t here = at + *put;
        uint32_t index = static_cast<uint32_t>(here / disk.sector_size);
        DiskSector& d = disk.sectors[index];
        uint32_t into = static_cast<uint32_t>(here % disk.sector_size);
        size_t n = std::min<size_t>(count - *put, disk.sector_size - into);
        if (d.kind == SECTOR_STORED) {
            uint64_t moved = 0;
            err = host_write_all_at(s.host, src + *put, n, d.file_at + into, &moved);
            *put += static_cast<size_t>(moved);
            // A partial host write still counts its bytes, and the loop stops on the error.
            continue;
        }
        // Bytes that change nothing leave the record as it is.
        if (std::all_of(src + *put, src + *put + n, [&](uint8_t b) { return b == d.fill; })) {
            *put += n;
            continue;
        }
        // One scratch sector is allocated on first need and reused for every filled sector the
        // write touches.
        if (whole == nullptr && (whole = static_cast<uint8_t*>(std::malloc(disk.sector_size))) == nullptr) {
            err = ENOMEM;
            break;
        }
        // The sector is rebuilt as its fill with the new bytes laid over it, then handed with its
        // index to expand.
        std::memset(whole, d.fill, disk.sector_size);
        std::memcpy(whole + into, src + *put, n);
        err = expand(s, index, whole);
        if (err == 0)
            *put += n;
    }
    std::free(whole);
    return err;
}

namespace {

// The new container's name: the old one's with a suffix, in the same
// folder, so that the rename cannot cross file systems.
char* new_name(const char* path)
{
    // sizeof suffix counts the terminating zero, so the second memcpy also ends the string.
    static const char suffix[] = ".plomek-new";
    size_t length = std::strlen(path);
    auto* name = static_cast<char*>(std::malloc(length + sizeof suffix));
    if (name != nullptr) {
        std::memcpy(name, path, length);
        std::memcpy(name + length, suffix, sizeof suffix);
    }
    return name;
}

int copy_piece(uint16_t from, uint16_t to, uint64_t* out_at, const RewritePiece& p, uint8_t* buffer)
{
    uint64_t done = 0;
    while (done < p.length) {
        // Copies in chunks of at most 0x8000 bytes, the size of the buffer write_pieces allocates.
        uint64_t n = std::min<uint64_t>(p.length - done, 0x8000);
        const uint8_t* bytes = p.bytes + done;
        // A piece without bytes is copied from the old container at old_at; a short read there
        // becomes EIO.
        if (p.bytes == nullptr) {
            uint64_t got = 0;
            int err = host_read_all_at(from, buffer, n, p.old_at + done, &got);
            if (err == 0 && got < n)
                err = EIO;
            if (err != 0)
                return err;
            bytes = buffer;
        }
        uint64_t put = 0;
        int err = host_write_all_at(to, bytes, n, *out_at, &put);
        if (err != 0)
            return err;
        *out_at += n;
        done += n;
    }
    return 0;
}

int write_pieces(Source& s, uint16_t to, const RewritePiece* pieces, size_t count, uint64_t* size)
{
    auto* buffer = static_cast<uint8_t*>(std::malloc(0x8000));
    if (buffer == nullptr)
        return ENOMEM;
    int err = 0;
    *size = 0;
    // *size ends as the total bytes written, which becomes the container's file size once the
    // rename succeeds.
    for (size_t i = 0; i < count && err == 0; i++)
        err = copy_piece(s.host, to, size, pieces[i], buffer);
    std::free(buffer);
    return err;
}

}  // namespace

int rewrite_container(Source& s, const RewritePiece* pieces, size_t count, bool* replaced)
{
    *replaced = false;
    // A source with no path cannot be renamed over, so it is refused as read-only.
    if (s.path == nullptr)
        return EROFS;  // opened only to be looked at
    char* name = new_name(s.path);
    if (name == nullptr)
        return ENOMEM;
    uint16_t to = 0;
    int err = host_create(name, &to);
    if (err != 0) {
        std::free(name);
        return err;
    }
    uint64_t size = 0;
    err = write_pieces(s, to, pieces, count, &size);
    if (err == 0)
        err = host_commit(to);
    // The new file is closed whether or not writing and committing succeeded; a close error is
    // kept only if nothing failed before it.
    int closed = host_close(to);
    if (err == 0)
        err = closed;
    // The old container stays open for reading until the new one is in
    // place: a system that cannot rename over an open file says so here,
    // and the old one is still whole.
    if (err == 0) {
        host_close(s.host);
        err = host_rename(name, s.path);
        *replaced = err == 0;
        if (*replaced)
            s.file_size = size;
        // The path is reopened after the rename whether it succeeded or not, so s.host refers to
        // whichever file now stands at that path.
        uint16_t reopened = 0;
        int again = host_open(s.path, HOST_READ_WRITE, &reopened);
        if (again == 0)
            s.host = reopened;
        // The rename's error comes first, then the reopen's; only when both succeed is the folder
        // flushed.
        if (err == 0)
            err = again != 0 ? again : host_flush_folder(s.path);
    }
    // On any failure the new file is removed.
    if (err != 0)
        host_remove(name);
    std::free(name);
    return err;
}
