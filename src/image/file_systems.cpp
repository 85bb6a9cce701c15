// The FAT file systems of a disk: its partition table read and checked,
// then each partition's first sector, which is a FAT boot sector, another
// file system's, or nothing.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image/partition.h"

namespace {

constexpr uint32_t SECTOR = 512;

Layout layout;

bool all_zero(const uint8_t* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

bool text_at(const uint8_t* b, uint32_t at, const char* text)
{
    return std::memcmp(b + at, text, std::strlen(text)) == 0;
}

// A sector that says it is a FAT boot sector (its file system's name where
// FAT12/16 and FAT32 keep it) with a parameter block that cannot be one.
bool broken_boot_sector(const uint8_t* b)
{
    bool named = text_at(b, 54, "FAT1") || text_at(b, 82, "FAT32");
    return named && b[510] == 0x55 && b[511] == 0xAA && !has_parameter_block(b, SECTOR);
}

// What a first sector that is no FAT boot sector holds, in words.
const char* content_of(const uint8_t* b)
{
    if (all_zero(b, SECTOR))
        return "no file system";
    if (text_at(b, 3, "EXFAT   "))
        return "exFAT";
    if (text_at(b, 3, "NTFS    "))
        return "NTFS";
    if (has_parameter_block(b, SECTOR) && !is_boot_sector(b, SECTOR))
        return "a FAT boot sector with no jump instruction";
    return "an unknown file system";
}

// Appends ", text" (or text, first) to list, as room allows.
[[gnu::format(printf, 2, 3)]] void add_to(char (&list)[FAULT_ROOM], const char* format, ...)
{
    size_t used = std::strlen(list);
    if (used != 0 && used + 2 < FAULT_ROOM) {
        std::strcpy(list + used, ", ");
        used += 2;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(list + used, FAULT_ROOM - used, format, args);
    va_end(args);
}

// The first sector of p (zeros where the partition is shorter).
int first_sector(Exam& x, const Part& p, uint8_t* b)
{
    std::memset(b, 0, SECTOR);
    return p.end - p.start < SECTOR || exam_read(x, p.start, b, SECTOR);
}

// Whatever holds no FAT the table lets be: said of it, and left alone.
void note_other(const Part& p, const uint8_t* b, Findings& f)
{
    const char* what = content_of(b);
    char type[40] = "another type";
    if (p.type != 0)
        std::snprintf(type, sizeof type, "type %02Xh", p.type);
    if (is_boot_sector(b, SECTOR)) {
        if (p.role == PART_FAT) {
            what = "FAT of another sector size than its table's";
        } else {
            std::snprintf(type + std::strlen(type), sizeof type - std::strlen(type), " holding FAT");
            what = type;
        }
    } else if (p.role == PART_OTHER && std::strcmp(what, "exFAT") != 0 && std::strcmp(what, "NTFS") != 0) {
        // What a partition of another type holds is for its type to say.
        what = type;
    } else if (std::strcmp(what, "an unknown file system") == 0 && p.number != 0) {
        what = type;
    }
    char room[24];
    if (p.number == 0)
        add_to(f.holds, "%s", what);
    else
        add_to(f.holds, "%s in %s", what, part_name(p.number, room));
    if (p.role == PART_FAT && p.number != 0)
        add_to(f.skipped, "%s (%s)", part_name(p.number, room), what);
}

// One partition's first sector. 0 after noting the fault of a FAT boot
// sector that is there and broken.
int probe(Exam& x, const Part& p, uint32_t unit, Findings& f)
{
    uint8_t b[SECTOR];
    if (!first_sector(x, p, b))
        return 0;
    bool fits = unit == SECTOR || le16(b + 11) == unit;
    if (p.role == PART_FAT && is_boot_sector(b, SECTOR) && fits) {
        if (!read_geometry(x, b, p.start, p.end, p.number, f.fs[f.count]))
            return 0;
        f.count++;
        return 1;
    }
    if (p.role == PART_FAT && broken_boot_sector(b)) {
        char room[24];
        return exam_fault(x, "the FAT boot sector of %s is broken", part_name(p.number, room));
    }
    note_other(p, b, f);
    return 1;
}

}  // namespace

int find_file_systems(Exam& x, const uint8_t* first, uint32_t got, Findings& f)
{
    f.count = 0;
    f.skipped[0] = 0;
    f.holds[0] = 0;
    const TableOps* table = table_of(x, first, got);
    if (table == nullptr)
        return 0;
    layout.table = table->name;
    layout.count = 0;
    layout.reserved_count = 0;
    if (!table->read(x, first, layout) || !check_layout(x, layout))
        return -1;
    for (uint32_t i = 0; i < layout.count; i++)
        if (layout.parts[i].role != PART_EXTENDED && !probe(x, layout.parts[i], layout.unit, f))
            return -1;
    if (f.holds[0] == 0 && f.count == 0)
        std::snprintf(f.holds, sizeof f.holds, "no partition in its table");
    return 1;
}
