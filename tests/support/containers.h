// Floppy containers written by the tests themselves, for what dsktrans
// never writes (interleaved numbering maps, cylinder and head maps,
// deleted-data and data-error records, unread sectors), and a decoder of an
// ImageDisk file's records, written apart from the tool's, to compare the
// record streams of a container before and after a repair.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/ser_builder.h"

namespace containers {

using ser::Bytes;

// How a sector of a track is recorded. STORED and FILLED records carry the
// marks asked for; FILLED falls back to STORED when the sector is not one
// byte repeated.
enum class Record { STORED, FILLED, UNREAD };
struct SectorPlan {
    Record record = Record::STORED;
    bool deleted = false;
    bool data_error = false;
};

struct ImdPlan {
    uint32_t cylinders = 0, heads = 0, sectors = 0, sector_size = 0;
    uint8_t first_number = 1;
    // The order of sector numbers on each track, as offsets from
    // first_number (empty: 0, 1, 2, ...).
    std::vector<uint8_t> order;
    bool cylinder_map = false, head_map = false;
    // Sectors recorded otherwise than STORED, by (cylinder, head, number).
    std::function<SectorPlan(uint32_t c, uint32_t h, uint32_t n)> plan;
    std::string comment = "written by the tests";
};

inline ImdPlan imd_geometry(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t sector_size)
{
    ImdPlan p;
    p.cylinders = cylinders;
    p.heads = heads;
    p.sectors = sectors;
    p.sector_size = sector_size;
    return p;
}

// An ImageDisk file holding raw (a dump in cylinder, head, sector order).
inline Bytes write_imd(const Bytes& raw, const ImdPlan& p)
{
    std::string head = "IMD 1.18: 13/12/2026 07:00:00\r\n" + p.comment + "\x1a";
    Bytes out(head.begin(), head.end());
    uint8_t code = 0;
    while ((128u << code) < p.sector_size)
        code++;
    for (uint32_t c = 0; c < p.cylinders; c++)
        for (uint32_t h = 0; h < p.heads; h++) {
            std::vector<uint8_t> order = p.order;
            if (order.empty())
                for (uint32_t i = 0; i < p.sectors; i++)
                    order.push_back(static_cast<uint8_t>(i));
            out.push_back(5);
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(static_cast<uint8_t>(h | (p.cylinder_map ? 0x80 : 0) | (p.head_map ? 0x40 : 0)));
            out.push_back(static_cast<uint8_t>(p.sectors));
            out.push_back(code);
            for (uint8_t o : order)
                out.push_back(static_cast<uint8_t>(p.first_number + o));
            if (p.cylinder_map)
                out.insert(out.end(), order.size(), static_cast<uint8_t>(c));
            if (p.head_map)
                out.insert(out.end(), order.size(), static_cast<uint8_t>(h));
            for (uint8_t o : order) {
                size_t at = ((static_cast<size_t>(c) * p.heads + h) * p.sectors + o) * p.sector_size;
                SectorPlan s = p.plan ? p.plan(c, h, p.first_number + o) : SectorPlan{};
                auto first = raw.begin() + static_cast<long>(at);
                bool uniform = std::all_of(first, first + p.sector_size, [&](uint8_t b) { return b == *first; });
                if (s.record == Record::UNREAD) {
                    out.push_back(0);
                    continue;
                }
                uint8_t type = static_cast<uint8_t>(1 + (s.deleted ? 2 : 0) + (s.data_error ? 4 : 0));
                if (s.deleted && s.data_error)
                    type = 7;
                if (s.record == Record::FILLED && uniform) {
                    out.push_back(static_cast<uint8_t>(type + 1));
                    out.push_back(*first);
                } else {
                    out.push_back(type);
                    out.insert(out.end(), first, first + p.sector_size);
                }
            }
        }
    return out;
}

// One sector record of an ImageDisk file as stored: where it begins, its
// place on the disk, its type, and the bytes it stands for.
struct ImdRecord {
    size_t at = 0;
    uint32_t cylinder = 0, head = 0, number = 0, type = 0;
    Bytes bytes;
    bool operator==(const ImdRecord&) const = default;
};

struct ImdFile {
    Bytes header;  // everything up to and including 1Ah
    std::vector<Bytes> track_headers;  // with their maps
    std::vector<ImdRecord> records;
};

inline ImdFile decode_imd(const Bytes& b)
{
    ImdFile f;
    size_t pos = std::find(b.begin(), b.end(), 0x1A) - b.begin() + 1;
    f.header.assign(b.begin(), b.begin() + static_cast<long>(pos));
    while (pos < b.size()) {
        uint32_t n = b.at(pos + 3), size = 128u << b.at(pos + 4), flags = b.at(pos + 2);
        size_t maps = n * (1 + (flags >> 7 & 1) + (flags >> 6 & 1));
        f.track_headers.emplace_back(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + 5 + maps));
        const uint8_t* numbers = &b.at(pos + 5);
        uint32_t c = b.at(pos + 1), h = flags & 1;
        pos += 5 + maps;
        for (uint32_t i = 0; i < n; i++) {
            ImdRecord r{pos, c, h, numbers[i], b.at(pos), {}};
            if (r.type == 0)
                pos += 1;
            else if (r.type % 2 == 1) {
                r.bytes.assign(b.begin() + static_cast<long>(pos + 1), b.begin() + static_cast<long>(pos + 1 + size));
                pos += 1 + size;
            } else {
                r.bytes.assign(size, b.at(pos + 1));
                pos += 2;
            }
            f.records.push_back(r);
        }
    }
    return f;
}

}  // namespace containers
