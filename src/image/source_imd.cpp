// ImageDisk containers: an ASCII header and comment ended by 1Ah, then per
// track its mode, cylinder, head (with flags for the optional cylinder and
// head maps), sector count, size code and sector numbering map, then one
// record per sector, in the order of the numbering map: a type byte, then
// the sector's bytes (types 1, 3, 5, 7) or one byte that fills it (2, 4,
// 6, 8); type 0 has no data. Odd and even types above 2 add a deleted-data
// mark (3, 4), a data error (5, 6) or both (7, 8).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/container.h"

namespace {

struct Imd {
    SectorDisk disk;
};

Imd& imd_of(Source& s)
{
    return *static_cast<Imd*>(s.state);
}

int imd_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return got >= 4 && std::memcmp(head, "IMD ", 4) == 0;
}

// A growing list of the sectors found.
struct Found {
    DiskSector* sectors;
    uint32_t count;
    uint32_t room;
};

bool add_sector(Found& f, const DiskSector& d)
{
    if (f.count == f.room) {
        uint32_t room = f.room == 0 ? 64 : f.room * 2;
        auto* grown = static_cast<DiskSector*>(std::realloc(f.sectors, room * sizeof(DiskSector)));
        if (grown == nullptr)
            return false;
        f.sectors = grown;
        f.room = room;
    }
    f.sectors[f.count++] = d;
    return true;
}

int fail(Found& f, char* why, size_t room, const char* format, unsigned long long at, unsigned value = 0)
{
    std::free(f.sectors);
    f.sectors = nullptr;
    std::snprintf(why, room, format, at, value);
    return 0;
}

// The container read a little at a time, where the parse looks: a stored
// sector's bytes are skipped, never copied, so that opening a container
// costs about what its records' headers cost.
constexpr size_t LOOK_AHEAD = 64;
struct Reader {
    uint16_t host;
    uint64_t size;
    uint64_t at;      // of bytes[0]
    size_t length;    // bytes held
    int error;
    uint8_t bytes[5 + 3 * 255 + LOOK_AHEAD];
};

// Bytes [at, at + n) of the container (the parse has checked that the
// file holds them). Null when a read fails or the file has shrunk.
const uint8_t* take(Reader& r, uint64_t at, size_t n)
{
    if (at >= r.at && at - r.at + n <= r.length)
        return r.bytes + (at - r.at);
    size_t want = n + LOOK_AHEAD;
    if (want > r.size - at)
        want = static_cast<size_t>(r.size - at);
    uint16_t got = 0;
    r.error = host_read_at(r.host, r.bytes, static_cast<uint16_t>(want), at, &got);
    r.at = at;
    r.length = got;
    return r.error == 0 && got >= n ? r.bytes : nullptr;
}

int unreadable(Reader& r, Found& f, char* why, size_t room, uint64_t at)
{
    std::free(f.sectors);
    f.sectors = nullptr;
    std::snprintf(why, room, "reading it at byte %llu failed (%s)", static_cast<unsigned long long>(at),
                  r.error != 0 ? host_error_text(r.error) : "it is shorter than it was");
    return 0;
}

// A track's header: mode, cylinder, head and its flags, sector count,
// size code; and its sector numbering map.
struct Track {
    uint8_t header[5];
    uint8_t numbers[255];
};

// One track's records from *pos. Moves *pos past them.
int parse_records(Reader& r, uint64_t* pos, const Track& t, Found& f, char* why, size_t room)
{
    uint32_t sector_size = 128u << t.header[4];
    for (uint32_t i = 0; i < t.header[3]; i++) {
        uint64_t at = *pos;
        if (at >= r.size)
            return fail(f, why, room, "it ends at byte %llu, inside a track's sector records", at);
        const uint8_t* b = take(r, at, 1);
        if (b == nullptr)
            return unreadable(r, f, why, room, at);
        uint8_t type = b[0];
        if (type > 8)
            return fail(f, why, room, "the sector record at byte %llu has type %u, which ImageDisk does not write",
                        at, type);
        DiskSector d{};
        d.record_at = at;
        d.size = sector_size;
        d.cylinder = t.header[1];
        d.head = t.header[2] & 1;
        d.number = t.numbers[i];
        d.record_type = type;
        d.data_error = type >= 5;
        uint64_t data = type == 0 ? 0 : type % 2 == 1 ? sector_size : 1;
        if (data > r.size - at - 1)
            return fail(f, why, room, "it ends at byte %llu, inside a sector record", r.size);
        if (type == 0) {
            d.kind = SECTOR_MISSING;
        } else if (type % 2 == 1) {
            d.kind = SECTOR_STORED;
            d.file_at = at + 1;
        } else {
            if ((b = take(r, at, 2)) == nullptr)
                return unreadable(r, f, why, room, at);
            d.kind = SECTOR_FILLED;
            d.fill = b[1];
        }
        if (!add_sector(f, d))
            return fail(f, why, room, "there is not enough memory for its %llu sectors", f.count);
        *pos = at + 1 + data;
    }
    return 1;
}

// The tracks from pos to the end of the file.
int parse_tracks(Reader& r, uint64_t pos, Found& f, char* why, size_t room)
{
    while (pos < r.size) {
        if (r.size - pos < 5)
            return fail(f, why, room, "it ends at byte %llu, inside a track header", r.size);
        Track t;
        const uint8_t* b = take(r, pos, 5);
        if (b == nullptr)
            return unreadable(r, f, why, room, pos);
        std::memcpy(t.header, b, 5);
        const uint8_t* header = t.header;
        if (header[0] > 5)
            return fail(f, why, room, "the track at byte %llu has mode %u, which ImageDisk does not write", pos,
                        header[0]);
        if ((header[2] & 0x3E) != 0)
            return fail(f, why, room, "the track at byte %llu names head %u", pos, header[2] & 0x3F);
        if (header[4] == 0xFF)
            return fail(f, why, room, "the track at byte %llu has sectors of several sizes", pos);
        if (header[4] > 6)
            return fail(f, why, room, "the track at byte %llu has sector size code %u", pos, header[4]);
        uint32_t maps = 1 + (header[2] >> 7 & 1) + (header[2] >> 6 & 1);
        uint64_t maps_length = static_cast<uint64_t>(maps) * header[3];
        if (maps_length > r.size - pos - 5)
            return fail(f, why, room, "it ends at byte %llu, inside a track's sector maps", r.size);
        // The numbering map comes first; the cylinder and head maps name
        // the sectors' ID fields, which the disk's order does not use.
        if ((b = take(r, pos + 5, header[3])) == nullptr && header[3] > 0)
            return unreadable(r, f, why, room, pos + 5);
        if (header[3] > 0)
            std::memcpy(t.numbers, b, header[3]);
        pos += 5 + maps_length;
        if (!parse_records(r, &pos, t, f, why, room))
            return 0;
    }
    return 1;
}

// Where the header and comment end: just past the byte 1Ah. 0 with why
// when there is none.
uint64_t first_track(Reader& r, char* why, size_t room)
{
    for (uint64_t at = 0; at < r.size; at += LOOK_AHEAD) {
        size_t n = r.size - at < LOOK_AHEAD ? static_cast<size_t>(r.size - at) : LOOK_AHEAD;
        const uint8_t* b = take(r, at, n);
        if (b == nullptr) {
            Found none{nullptr, 0, 0};
            return unreadable(r, none, why, room, at);
        }
        if (const void* end = std::memchr(b, 0x1A, n))
            return at + (static_cast<const uint8_t*>(end) - b) + 1;
    }
    std::snprintf(why, room, "its comment has no end (no byte 1Ah)");
    return 0;
}

int imd_open(Source& s, char* why, size_t room)
{
    Reader r{s.host, s.file_size, 0, 0, 0, {}};
    uint64_t first = first_track(r, why, room);
    if (first == 0)
        return 0;
    Found f{nullptr, 0, 0};
    SectorDisk disk{};
    if (!parse_tracks(r, first, f, why, room) || !place_sectors(f.sectors, f.count, disk, why, room))
        return 0;
    auto* state = static_cast<Imd*>(std::malloc(sizeof(Imd)));
    if (state == nullptr) {
        std::free(disk.sectors);
        std::snprintf(why, room, "there is not enough memory to read it");
        return 0;
    }
    state->disk = disk;
    s.state = state;
    s.size = static_cast<uint64_t>(disk.count) * disk.sector_size;
    return 1;
}

int imd_read_at(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got)
{
    return sector_disk_read(imd_of(s).disk, s.host, at, dst, count, got);
}

// A compressed record becomes the same record stored whole (its type one
// less: the marks stay), holding bytes; the rest of the file as it was.
int imd_expand(Source& s, uint32_t index, const uint8_t* bytes)
{
    SectorDisk& disk = imd_of(s).disk;
    DiskSector& d = disk.sectors[index];
    uint8_t type = static_cast<uint8_t>(d.record_type - 1);
    uint64_t after = d.record_at + 2;
    RewritePiece pieces[4] = {
        {0, d.record_at, nullptr},
        {0, 1, &type},
        {0, disk.sector_size, bytes},
        {after, s.file_size - after, nullptr},
    };
    bool replaced = false;
    int err = rewrite_container(s, pieces, 4, &replaced);
    if (!replaced)
        return err;
    uint64_t grown = disk.sector_size - 1u;
    uint64_t record = d.record_at;
    for (uint32_t i = 0; i < disk.count; i++) {
        DiskSector& o = disk.sectors[i];
        if (o.record_at > record) {
            o.record_at += grown;
            o.file_at += o.kind == SECTOR_STORED ? grown : 0;
        }
    }
    d.kind = SECTOR_STORED;
    d.record_type = type;
    d.file_at = record + 1;
    return err;
}

int imd_write_at(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put)
{
    return sector_disk_write(s, imd_of(s).disk, at, src, count, put, imd_expand);
}

int imd_commit(Source& s)
{
    return host_commit(s.host);
}

void imd_close(Source& s)
{
    if (s.state != nullptr)
        std::free(imd_of(s).disk.sectors);
    std::free(s.state);
    s.state = nullptr;
}

int imd_flaw(Source& s, uint64_t at, uint64_t count, char* why, size_t room)
{
    return sector_disk_flaw(imd_of(s).disk, at, count, why, room);
}

int imd_where(Source& s, uint64_t at, uint64_t* file_at)
{
    return sector_disk_where(imd_of(s).disk, at, file_at);
}

}  // namespace

extern const SourceOps imd_source = {
    "ImageDisk", imd_recognise, imd_open, imd_read_at, imd_write_at, imd_commit, imd_close, imd_flaw, imd_where,
    nullptr,
};
