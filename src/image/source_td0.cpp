// TeleDisk containers: a 12-byte header ("TD", or "td" when everything
// after it is LZSS-Huffman coded) with its CRC, an optional comment block,
// then per track a header (sector count, cylinder, head, CRC) and per
// sector a header (cylinder, head, number, size code, flags, and the low
// byte of the CRC of its bytes) followed, unless the flags say it has
// none, by a data block: its length, a method byte, and the sector stored
// raw (0), as a two-byte pattern repeated (1), or run-length coded (2). A
// sector count of 255 ends the image.
//
// A floppy is at most a few megabytes: the container is read, decoded and
// held in memory, and a write rewrites it whole, in the mode it had, each
// sector written stored raw with its CRC made anew, every other block as
// it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/container.h"
#include "image/lzhuf.h"
#include "image/teledisk.h"

namespace {

constexpr uint64_t TD0_LIMIT = 64u << 20;
constexpr size_t STREAM_LIMIT = 64u << 20;
constexpr size_t HEADER = 12;
constexpr uint8_t NO_DATA = 0x30, DATA_ERROR = 0x02;
constexpr uint8_t NO_BLOCK = 0xFF;  // record_type of a sector without data

struct Td0 {
    uint8_t header[HEADER];
    int advanced;
    uint8_t* stream;     // everything after the header, decoded
    size_t stream_size;
    uint8_t* bytes;      // the sectors' bytes; each sector's file_at is its offset here
    SectorDisk disk;     // record_at: the sector header's offset in the stream
};

Td0& td0_of(Source& s)
{
    return *static_cast<Td0*>(s.state);
}

int td0_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return got >= HEADER && (std::memcmp(head, "TD", 2) == 0 || std::memcmp(head, "td", 2) == 0) &&
           teledisk_crc(head, 10) == get_le16(head + 10);
}

// Positions in lines count from the start of the container, as if it were
// not coded.
struct Parse {
    const uint8_t* b;
    size_t size;
    size_t at;
    char* why;
    size_t room;
};

int fault(Parse& p, const char* format, unsigned long long a, unsigned v = 0)
{
    std::snprintf(p.why, p.room, format, a + HEADER, v);
    return 0;
}

// A sector's data block at p.at, decoded into dst (size bytes).
int decode_block(Parse& p, uint8_t* dst, uint32_t size, uint8_t* method)
{
    size_t at = p.at;
    if (p.size - at < 3)
        return fault(p, "it ends at byte %llu, inside a sector's data block", p.size);
    size_t length = get_le16(p.b + at);
    if (length < 1 || length > p.size - at - 2)
        return fault(p, "the data block at byte %llu runs past the end of the image", at);
    const uint8_t* d = p.b + at + 3;
    size_t n = length - 1;
    *method = p.b[at + 2];
    p.at = at + 2 + length;
    if (*method == 0) {
        if (n != size)
            return fault(p, "the raw data block at byte %llu holds %u bytes", at, static_cast<unsigned>(n));
        std::memcpy(dst, d, size);
        return 1;
    }
    if (*method == 1) {
        if (n != 4 || get_le16(d) * 2u != size)
            return fault(p, "the repeated pattern at byte %llu does not fill its sector", at);
        for (uint32_t i = 0; i < size; i += 2)
            dst[i] = d[2], dst[i + 1] = d[3];
        return 1;
    }
    if (*method != 2)
        return fault(p, "the data block at byte %llu has method %u, which TeleDisk does not write", at, *method);
    uint32_t out = 0;
    size_t i = 0;
    while (out < size) {
        if (n - i < 2)
            return fault(p, "the run-length data block at byte %llu does not fill its sector", at);
        uint8_t type = d[i];
        uint32_t count = d[i + 1];
        if (type == 0) {
            if (count > n - i - 2 || count > size - out)
                return fault(p, "the run-length data block at byte %llu overruns its sector", at);
            std::memcpy(dst + out, d + i + 2, count);
            out += count;
            i += 2 + count;
            continue;
        }
        uint32_t pattern = type < 16 ? 1u << type : 0;
        if (pattern == 0 || pattern > n - i - 2 || uint64_t{pattern} * count > size - out)
            return fault(p, "the run-length data block at byte %llu overruns its sector", at);
        for (uint32_t r = 0; r < count; r++, out += pattern)
            std::memcpy(dst + out, d + i + 2, pattern);
        i += 2 + pattern;
    }
    return 1;
}

// The sectors of the stream, with their bytes. Grows bytes and found.
struct Found {
    DiskSector* sectors;
    uint32_t count;
    uint8_t* bytes;
    size_t bytes_size;
};

int add_sector(Parse& p, Found& f, const uint8_t* h, uint8_t track_cylinder, uint8_t track_head)
{
    if (h[3] > 6)
        return fault(p, "the sector at byte %llu has size code %u", p.at - 6, h[3]);
    uint32_t size = 128u << h[3];
    auto* sectors = static_cast<DiskSector*>(std::realloc(f.sectors, (f.count + 1) * sizeof(DiskSector)));
    if (sectors != nullptr)
        f.sectors = sectors;
    auto* bytes = static_cast<uint8_t*>(std::realloc(f.bytes, f.bytes_size + size));
    if (bytes != nullptr)
        f.bytes = bytes;
    if (sectors == nullptr || bytes == nullptr)
        return fault(p, "there is not enough memory for the sector at byte %llu", p.at - 6);
    DiskSector& d = f.sectors[f.count++];
    d = DiskSector{};
    d.record_at = p.at - 6;
    d.file_at = f.bytes_size;
    d.size = size;
    d.cylinder = track_cylinder;
    d.head = track_head;
    d.number = h[2];
    d.data_error = (h[4] & DATA_ERROR) != 0;
    d.record_type = NO_BLOCK;
    uint8_t* dst = f.bytes + f.bytes_size;
    f.bytes_size += size;
    if ((h[4] & NO_DATA) != 0) {
        d.kind = SECTOR_MISSING;
        std::memset(dst, 0, size);
        return 1;
    }
    d.kind = SECTOR_STORED;
    return decode_block(p, dst, size, &d.record_type);
}

int parse_tracks(Parse& p, Found& f)
{
    for (;;) {
        if (p.at >= p.size)
            return fault(p, "it ends at byte %llu, before its last track", p.size);
        const uint8_t* t = p.b + p.at;
        if (t[0] == 0xFF)
            return 1;
        if (p.size - p.at < 4)
            return fault(p, "it ends at byte %llu, inside a track header", p.size);
        if ((t[2] & 0x7F) > 1)
            return fault(p, "the track at byte %llu names head %u", p.at, t[2] & 0x7F);
        p.at += 4;
        for (uint32_t i = 0; i < t[0]; i++) {
            if (p.size - p.at < 6)
                return fault(p, "it ends at byte %llu, inside a sector header", p.size);
            const uint8_t* h = p.b + p.at;
            p.at += 6;
            if (!add_sector(p, f, h, t[1], t[2] & 1))
                return 0;
        }
    }
}

// The stream parsed into td: its comment skipped, its sectors placed.
int parse_stream(Td0& td, char* why, size_t room)
{
    Parse p{td.stream, td.stream_size, 0, why, room};
    if (td.header[7] & 0x80) {
        if (p.size < 10)
            return fault(p, "it ends at byte %llu, inside its comment header", p.size);
        size_t length = get_le16(p.b + 2);
        if (length > p.size - 10)
            return fault(p, "its comment runs past the end of the image at byte %llu", p.size);
        p.at = 10 + length;
    }
    Found f{nullptr, 0, nullptr, 0};
    if (!parse_tracks(p, f)) {
        std::free(f.sectors);
        std::free(f.bytes);
        return 0;
    }
    if (!place_sectors(f.sectors, f.count, td.disk, why, room)) {
        std::free(f.bytes);
        return 0;
    }
    td.bytes = f.bytes;
    return 1;
}

void free_td0(Td0* td)
{
    if (td != nullptr) {
        std::free(td->stream);
        std::free(td->bytes);
        std::free(td->disk.sectors);
    }
    std::free(td);
}

int td0_open(Source& s, char* why, size_t room)
{
    uint8_t* file = read_container(s, TD0_LIMIT, why, room);
    if (file == nullptr)
        return 0;
    auto* td = static_cast<Td0*>(std::calloc(1, sizeof(Td0)));
    int ok = td != nullptr;
    if (ok) {
        std::memcpy(td->header, file, HEADER);
        td->advanced = file[0] == 't';
        size_t rest = static_cast<size_t>(s.file_size - HEADER);
        if (td->advanced) {
            ok = lzhuf_decode(file + HEADER, rest, STREAM_LIMIT, &td->stream, &td->stream_size);
        } else {
            td->stream = static_cast<uint8_t*>(std::malloc(rest + 1));
            ok = td->stream != nullptr;
            if (ok)
                std::memcpy(td->stream, file + HEADER, rest);
            td->stream_size = rest;
        }
        if (!ok)
            std::snprintf(why, room, "its compressed data would take more than %u MiB, or more memory than there is",
                          static_cast<unsigned>(STREAM_LIMIT >> 20));
    } else {
        std::snprintf(why, room, "there is not enough memory to read it");
    }
    std::free(file);
    if (ok)
        ok = parse_stream(*td, why, room);
    if (!ok) {
        free_td0(td);
        return 0;
    }
    s.state = td;
    s.size = static_cast<uint64_t>(td->disk.count) * td->disk.sector_size;
    return 1;
}

int td0_read_at(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got)
{
    Td0& td = td0_of(s);
    *got = 0;
    while (*got < count && at + *got < s.size) {
        uint64_t here = at + *got;
        const DiskSector& d = td.disk.sectors[here / td.disk.sector_size];
        uint32_t into = static_cast<uint32_t>(here % td.disk.sector_size);
        size_t n = count - *got < td.disk.sector_size - into ? count - *got : td.disk.sector_size - into;
        std::memcpy(dst + *got, td.bytes + d.file_at + into, n);
        *got += n;
    }
    return 0;
}

// Appends n bytes to a growing buffer.
struct Out {
    uint8_t* b;
    size_t size, room;
    bool ok;
    void add(const uint8_t* p, size_t n)
    {
        if (!ok)
            return;
        if (size + n > room) {
            size_t bigger = (size + n) * 2;
            auto* more = static_cast<uint8_t*>(std::realloc(b, bigger));
            if (more == nullptr) {
                ok = false;
                return;
            }
            b = more;
            room = bigger;
        }
        std::memcpy(b + size, p, n);
        size += n;
    }
};

// The stream again, with the sectors marked in touched stored raw.
Out new_stream(const Td0& td, const bool* touched)
{
    Out o{nullptr, 0, 0, true};
    // Sectors in stream order are the disk's sorted by record_at; walk the
    // stream and look each sector header up as it comes.
    size_t copied = 0;
    for (;;) {
        const DiskSector* next = nullptr;
        for (uint32_t i = 0; i < td.disk.count; i++)
            if (touched[i] && td.disk.sectors[i].record_at >= copied &&
                (next == nullptr || td.disk.sectors[i].record_at < next->record_at))
                next = &td.disk.sectors[i];
        if (next == nullptr)
            break;
        o.add(td.stream + copied, next->record_at - copied);
        uint8_t h[6 + 3];
        std::memcpy(h, td.stream + next->record_at, 6);
        const uint8_t* bytes = td.bytes + next->file_at;
        h[5] = static_cast<uint8_t>(teledisk_crc(bytes, next->size));
        h[6] = static_cast<uint8_t>(next->size + 1);
        h[7] = static_cast<uint8_t>((next->size + 1) >> 8);
        h[8] = 0;
        o.add(h, sizeof h);
        o.add(bytes, next->size);
        copied = next->record_at + 6 + 2 + get_le16(td.stream + next->record_at + 6);
    }
    o.add(td.stream + copied, td.stream_size - copied);
    return o;
}

// The container rewritten from td's bytes, the sectors in touched stored
// raw; once it has replaced the old one (*replaced), td holds the new
// stream.
int rewrite(Source& s, Td0& td, const bool* touched, bool* replaced)
{
    *replaced = false;
    Out stream = new_stream(td, touched);
    if (!stream.ok) {
        std::free(stream.b);
        return ENOMEM;
    }
    uint8_t* coded = stream.b;
    size_t coded_size = stream.size;
    if (td.advanced && !lzhuf_encode(stream.b, stream.size, &coded, &coded_size)) {
        std::free(stream.b);
        return ENOMEM;
    }
    RewritePiece pieces[2] = {{0, HEADER, td.header}, {0, coded_size, coded}};
    int err = rewrite_container(s, pieces, 2, replaced);
    if (coded != stream.b)
        std::free(coded);
    if (!*replaced) {
        std::free(stream.b);
        return err;
    }
    // The new stream parsed again: the sector headers moved.
    Td0 fresh = td;
    fresh.stream = stream.b;
    fresh.stream_size = stream.size;
    fresh.bytes = nullptr;
    fresh.disk = SectorDisk{};
    char why[200];
    if (!parse_stream(fresh, why, sizeof why)) {
        std::free(stream.b);
        return err != 0 ? err : EIO;
    }
    std::free(td.stream);
    std::free(td.bytes);
    std::free(td.disk.sectors);
    td = fresh;
    return err;
}

int td0_write_at(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put)
{
    *put = 0;
    Td0& td = td0_of(s);
    if (at > s.size || count > s.size - at)
        return ENOSPC;
    if (count == 0)
        return 0;
    uint32_t size = td.disk.sector_size;
    uint32_t first = static_cast<uint32_t>(at / size), last = static_cast<uint32_t>((at + count - 1) / size);
    for (uint32_t i = first; i <= last; i++)
        if (td.disk.sectors[i].kind == SECTOR_MISSING)
            return EIO;
    auto* touched = static_cast<bool*>(std::calloc(td.disk.count, sizeof(bool)));
    auto* before = static_cast<uint8_t*>(std::malloc(count));
    if (touched == nullptr || before == nullptr) {
        std::free(touched);
        std::free(before);
        return ENOMEM;
    }
    for (size_t done = 0; done < count;) {
        uint64_t here = at + done;
        const DiskSector& d = td.disk.sectors[here / size];
        uint32_t into = static_cast<uint32_t>(here % size);
        size_t n = count - done < size - into ? count - done : size - into;
        std::memcpy(before + done, td.bytes + d.file_at + into, n);
        std::memcpy(td.bytes + d.file_at + into, src + done, n);
        touched[here / size] = true;
        done += n;
    }
    bool replaced = false;
    int err = rewrite(s, td, touched, &replaced);
    if (replaced) {
        *put = count;
    } else {
        // The old container is still the one there: so are its bytes.
        for (size_t done = 0; done < count;) {
            uint64_t here = at + done;
            uint32_t into = static_cast<uint32_t>(here % size);
            size_t n = count - done < size - into ? count - done : size - into;
            std::memcpy(td.bytes + td.disk.sectors[here / size].file_at + into, before + done, n);
            done += n;
        }
    }
    std::free(touched);
    std::free(before);
    return err;
}

int td0_commit(Source& s)
{
    return host_commit(s.host);
}

void td0_close(Source& s)
{
    free_td0(static_cast<Td0*>(s.state));
    s.state = nullptr;
}

int td0_flaw(Source& s, uint64_t at, uint64_t count, char* why, size_t room)
{
    return sector_disk_flaw(td0_of(s).disk, at, count, why, room);
}

// A sector stored raw in a container that is not coded lies in the file
// as it is.
int td0_where(Source& s, uint64_t at, uint64_t* file_at)
{
    Td0& td = td0_of(s);
    if (td.advanced || at >= s.size)
        return 0;
    const DiskSector& d = td.disk.sectors[at / td.disk.sector_size];
    if (d.record_type != 0)
        return 0;
    *file_at = HEADER + d.record_at + 6 + 3 + at % td.disk.sector_size;
    return 1;
}

}  // namespace

uint16_t teledisk_crc(const uint8_t* b, size_t n)
{
    uint16_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c = static_cast<uint16_t>(c ^ b[i] << 8);
        for (int k = 0; k < 8; k++)
            c = static_cast<uint16_t>(c & 0x8000 ? c << 1 ^ 0xA097 : c << 1);
    }
    return c;
}

extern const SourceOps td0_source = {
    "TeleDisk", td0_recognise, td0_open, td0_read_at, td0_write_at, td0_commit, td0_close, td0_flaw, td0_where,
    nullptr,
};
