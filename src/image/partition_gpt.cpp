// The GPT: behind a protective MBR, a header and an array of partition
// entries, each checked against its CRC before anything in it is believed.
#include <cstring>

#include "image/crc32.h"
#include "image/partition.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t UNITS[] = {512, 1024, 2048, 4096};
constexpr uint32_t SMALLEST_HEADER = 92;
// A GPT keeps room for 128 entries of 128 bytes (16 KiB); an array far
// larger than that is no table a partitioning tool makes.
constexpr uint64_t LARGEST_ARRAY = 1u << 20;

// The type GUIDs of the partitions that may hold FAT, as they lie on disk.
constexpr uint8_t BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr uint8_t EFI_SYSTEM[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t UNUSED[16] = {};

uint64_t le64(const uint8_t* p)
{
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

int gpt_recognise(Exam&, const uint8_t* first, uint32_t got)
{
    return protective_mbr(first, got);
}

// The header's unit: the sector size under which LBA 1 holds it. 0 when
// no unit does.
uint32_t header_unit(Exam& x, uint8_t* h)
{
    for (uint32_t unit : UNITS) {
        if (unit + SECTOR > x.size || !exam_read(x, unit, h, SECTOR))
            return 0;
        if (std::memcmp(h, "EFI PART", 8) == 0)
            return unit;
    }
    return 0;
}

int read_header(Exam& x, Layout& l, uint8_t* h)
{
    l.unit = header_unit(x, h);
    if (l.unit == 0)
        return exam_fault(x, "its protective MBR announces a GPT, but no GPT header follows");
    uint32_t size = le32(h + 12);
    if (size < SMALLEST_HEADER || size > SECTOR || le64(h + 24) != 1)
        return exam_fault(x, "its GPT header is malformed");
    uint32_t stored = le32(h + 16);
    uint8_t copy[SECTOR];
    std::memcpy(copy, h, size);
    std::memset(copy + 16, 0, 4);
    if (crc32(0, copy, size) != stored)
        return exam_fault(x, "its GPT header fails its CRC check");
    return 1;
}

// The CRC of the entry array of count entries of size bytes at byte at.
int array_crc(Exam& x, uint64_t at, uint64_t bytes, uint32_t* crc)
{
    uint8_t piece[4096];
    *crc = 0;
    for (uint64_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < sizeof piece ? static_cast<uint32_t>(bytes - done) : sizeof piece;
        if (!exam_read(x, at + done, piece, n))
            return 0;
        *crc = crc32(*crc, piece, n);
        done += n;
    }
    return 1;
}

int read_entry(Exam& x, Layout& l, uint64_t at, int number)
{
    uint8_t e[128];
    if (!exam_read(x, at, e, sizeof e))
        return 0;
    if (std::memcmp(e, UNUSED, 16) == 0)
        return 1;
    uint64_t first = le64(e + 32), last = le64(e + 40);
    char room[24];
    const char* name = part_name(number, room);
    if (last < first)
        return exam_fault(x, "%s ends before it begins", name);
    if (last >= x.size / l.unit)
        return exam_fault(x, "%s runs past the end of the image", name);
    bool fat = std::memcmp(e, BASIC_DATA, 16) == 0 || std::memcmp(e, EFI_SYSTEM, 16) == 0;
    return add_part(x, l, Part{number, first * l.unit, (last + 1) * l.unit, fat ? PART_FAT : PART_OTHER, 0, 0});
}

int gpt_read(Exam& x, const uint8_t*, Layout& l)
{
    l.count = 0;
    l.reserved_count = 0;
    uint8_t h[SECTOR];
    if (!read_header(x, l, h))
        return 0;
    uint64_t first_usable = le64(h + 40), last_usable = le64(h + 48), array_lba = le64(h + 72);
    uint32_t count = le32(h + 80), size = le32(h + 84);
    uint64_t bytes = static_cast<uint64_t>(count) * size;
    uint64_t sectors = x.size / l.unit;
    if (size < 128 || size % 8 != 0 || bytes > LARGEST_ARRAY || first_usable > last_usable ||
        last_usable >= sectors || array_lba >= sectors)
        return exam_fault(x, "its GPT header is malformed");
    uint64_t array_at = array_lba * l.unit;
    uint32_t crc = 0;
    if (!array_crc(x, array_at, bytes, &crc))
        return 0;
    if (crc != le32(h + 88))
        return exam_fault(x, "its GPT partition entries fail their CRC check");
    // Partitions lie between the usable bounds, clear of the entry array.
    uint64_t past = (last_usable + 1) * l.unit;
    if (!add_reserved(x, l, Reserved{0, first_usable * l.unit, "the GPT", 0}) ||
        !add_reserved(x, l, Reserved{past, ~uint64_t{0}, "the backup GPT", 0}) ||
        !add_reserved(x, l, Reserved{array_at, array_at + bytes, "the GPT's partition entries", 0}))
        return 0;
    for (uint32_t i = 0; i < count; i++)
        if (!read_entry(x, l, array_at + static_cast<uint64_t>(i) * size, static_cast<int>(i + 1)))
            return 0;
    return 1;
}

}  // namespace

extern const TableOps gpt_table = {"GPT", gpt_recognise, gpt_read};
