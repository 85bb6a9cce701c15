// The partition floor's shared part: which table a disk holds, the disk as
// one partition when it holds none, and the check that no partition lies
// over another, over the table's own sectors, or past the disk's end.
#include "image/partition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t SECTOR = 512;

bool signature(const char* text, const uint8_t* at)
{
    return std::memcmp(at, text, std::strlen(text)) == 0;
}

// A first sector that opens a file system rather than a partitioned disk:
// FAT (with or without its jump instruction), exFAT or NTFS.
int none_recognise(Exam&, const uint8_t* first, uint32_t got)
{
    if (got < SECTOR)
        return 0;
    return has_parameter_block(first, got) || signature("EXFAT   ", first + 3) || signature("NTFS    ", first + 3);
}

int none_read(Exam& x, const uint8_t*, Layout& l)
{
    l.unit = SECTOR;
    return add_part(x, l, Part{0, 0, x.size, PART_FAT, 0, 0});
}

// Every stretch that must be kept apart, with what it is, for the check.
struct Stretch {
    uint64_t start;
    uint64_t end;
    int number;        // the partition's, or 0 for a table's own sectors
    const char* what;  // for a table's sectors
};

const char* stretch_name(const Stretch& s, char* room)
{
    return s.number != 0 ? part_name(s.number, room) : s.what;
}

Stretch stretches[MOST_PARTS + MOST_RESERVED];

}  // namespace

extern const TableOps no_table = {"none", none_recognise, none_read};

const TableOps* table_of(Exam& x, const uint8_t* first, uint32_t got)
{
    // A file system's boot sector ends in the same signature as an MBR,
    // and its code may hold anything where a table would be: it is told
    // apart by its parameter block first.
    static const TableOps* const tables[] = {&no_table, &gpt_table, &mbr_table};
    for (const TableOps* t : tables)
        if (t->recognise(x, first, got))
            return t;
    return nullptr;
}

const char* part_name(int number, char* room)
{
    if (number == 0)
        return "the image";
    std::snprintf(room, 24, "partition %d", number);
    return room;
}

int add_part(Exam& x, Layout& l, const Part& p)
{
    if (l.count == MOST_PARTS)
        return exam_fault(x, "its partition table holds more than %u partitions", MOST_PARTS);
    l.parts[l.count++] = p;
    return 1;
}

int add_reserved(Exam& x, Layout& l, const Reserved& r)
{
    if (l.reserved_count == MOST_RESERVED)
        return exam_fault(x, "its partition table holds more than %u partitions", MOST_PARTS);
    l.reserved[l.reserved_count++] = r;
    return 1;
}

namespace {

// The stretches of one level (the disk's, or the extended partition's)
// kept apart.
int check_level(Exam& x, const Layout& l, int logical)
{
    char a[24], b[24];
    uint32_t n = 0;
    for (uint32_t i = 0; i < l.count; i++)
        if (l.parts[i].logical == logical)
            stretches[n++] = Stretch{l.parts[i].start, l.parts[i].end, l.parts[i].number, nullptr};
    for (uint32_t i = 0; i < l.reserved_count; i++)
        if (l.reserved[i].logical == logical)
            stretches[n++] = Stretch{l.reserved[i].start, l.reserved[i].end, 0, l.reserved[i].what};
    // In order of their starts, a stretch that overlaps any other overlaps
    // the one before it that reaches furthest.
    std::sort(stretches, stretches + n, [](const Stretch& p, const Stretch& q) {
        return p.start != q.start ? p.start < q.start : p.end > q.end;
    });
    const Stretch* furthest = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        const Stretch& s = stretches[i];
        // A table's own sectors may lie in one another (a GPT's entries
        // inside the stretch before its first usable sector).
        if (furthest != nullptr && s.start < furthest->end && (s.number != 0 || furthest->number != 0)) {
            if (s.number == 0)
                return exam_fault(x, "%s lies over %s", stretch_name(*furthest, a), stretch_name(s, b));
            if (furthest->number == 0)
                return exam_fault(x, "%s lies over %s", stretch_name(s, a), stretch_name(*furthest, b));
            return exam_fault(x, "%s and %s overlap", stretch_name(*furthest, a), stretch_name(s, b));
        }
        if (furthest == nullptr || s.end > furthest->end)
            furthest = &s;
    }
    return 1;
}

}  // namespace

int check_layout(Exam& x, const Layout& l)
{
    char room[24];
    for (uint32_t i = 0; i < l.count; i++)
        if (l.parts[i].end > x.size)
            return exam_fault(x, "%s runs past the end of the image", part_name(l.parts[i].number, room));
    return check_level(x, l, 0) && check_level(x, l, 1);
}
