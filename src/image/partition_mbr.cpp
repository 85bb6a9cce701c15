// The MBR: four primary partitions, and the logical partitions of an
// extended one, each behind an extended boot record of its own that links
// to the next.
#include "image/partition.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t TABLE_AT = 446;
constexpr uint8_t FAT_TYPES[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};
constexpr uint8_t EXTENDED_TYPES[] = {0x05, 0x0F, 0x85};
constexpr uint8_t PROTECTIVE = 0xEE;
// The units a partition table may count its sectors in: 512 first, which
// is what nearly every disk uses, then the larger native sector sizes.
constexpr uint32_t UNITS[] = {512, 1024, 2048, 4096};

template <size_t N>
bool one_of(uint8_t type, const uint8_t (&types)[N])
{
    for (uint8_t t : types)
        if (t == type)
            return true;
    return false;
}

PartRole role_of(uint8_t type)
{
    return one_of(type, EXTENDED_TYPES) ? PART_EXTENDED : one_of(type, FAT_TYPES) ? PART_FAT : PART_OTHER;
}

bool signed_sector(const uint8_t* b)
{
    return b[510] == 0x55 && b[511] == 0xAA;
}

// One table entry: its type, and where it lies in units.
struct Entry {
    uint8_t type;
    uint64_t first;
    uint64_t count;
};

Entry entry(const uint8_t* sector, int i)
{
    const uint8_t* e = sector + TABLE_AT + 16 * i;
    return Entry{e[4], le32(e + 8), le32(e + 12)};
}

bool empty(const Entry& e)
{
    return e.type == 0 || e.count == 0;
}

// A signed first sector whose four entries read as a partition table.
bool table_sector(const uint8_t* first, uint32_t got)
{
    if (got < SECTOR || !signed_sector(first))
        return false;
    bool any = false;
    for (int i = 0; i < 4; i++) {
        uint8_t status = first[TABLE_AT + 16 * i];
        if (status != 0 && status != 0x80)
            return false;  // boot code, not a partition table
        any |= !empty(entry(first, i));
    }
    return any;
}

int mbr_recognise(Exam&, const uint8_t* first, uint32_t got)
{
    return table_sector(first, got);
}

// The logical partitions, numbered from 5, behind the chain of extended
// boot records that starts at the extended partition's first sector.
int read_chain(Exam& x, Layout& l, const Part& extended)
{
    uint64_t unit = l.unit;
    uint64_t at = extended.start;
    int number = 5;
    uint8_t b[SECTOR];
    for (;;) {
        if (at < extended.start || at + unit > extended.end)
            return exam_fault(x, "an extended boot record lies outside its extended partition");
        for (uint32_t i = 0; i < l.reserved_count; i++)
            if (l.reserved[i].logical && l.reserved[i].start == at)
                return exam_fault(x, "its chain of extended boot records runs in a loop");
        if (!add_reserved(x, l, Reserved{at, at + unit, "an extended boot record", 1}) ||
            !exam_read(x, at, b, SECTOR))
            return 0;
        if (!signed_sector(b))
            return exam_fault(x, "an extended boot record of it has no signature");
        // The logical partition counts from its own boot record; the link
        // to the next record, from the extended partition's start.
        Entry logical = entry(b, 0), next = entry(b, 1);
        if (!empty(logical)) {
            uint64_t start = at + logical.first * unit;
            Part p{number++, start, start + logical.count * unit, role_of(logical.type), logical.type, 1};
            if (p.role == PART_EXTENDED || p.end > extended.end)
                return exam_fault(x, "partition %d lies outside its extended partition", p.number);
            if (!add_part(x, l, p))
                return 0;
        }
        if (empty(next))
            return 1;
        if (role_of(next.type) != PART_EXTENDED)
            return exam_fault(x, "an extended boot record of it links to a partition of type %02Xh", next.type);
        at = extended.start + next.first * unit;
    }
}

// The table read as counting sectors of unit bytes.
int read_in(Exam& x, const uint8_t* first, uint32_t unit, Layout& l)
{
    l.unit = unit;
    l.count = 0;
    l.reserved_count = 0;
    if (!add_reserved(x, l, Reserved{0, unit, "the partition table", 0}))
        return 0;
    int extended = -1;
    for (int i = 0; i < 4; i++) {
        Entry e = entry(first, i);
        if (empty(e))
            continue;
        Part p{i + 1, e.first * unit, (e.first + e.count) * unit, role_of(e.type), e.type, 0};
        if (p.role == PART_EXTENDED) {
            if (extended >= 0)
                return exam_fault(x, "its partition table holds two extended partitions");
            extended = static_cast<int>(l.count);
        }
        if (!add_part(x, l, p))
            return 0;
    }
    if (extended >= 0 && !check_layout(x, l))
        return 0;  // the chain is read only inside a partition that is sound
    return extended < 0 || read_chain(x, l, l.parts[extended]);
}

// How many of the FAT-typed partitions hold a boot sector whose sectors fit
// the table's unit.
uint32_t boot_sectors_found(Exam& x, const Layout& l)
{
    uint32_t found = 0;
    uint8_t b[SECTOR];
    for (uint32_t i = 0; i < l.count; i++) {
        const Part& p = l.parts[i];
        if (p.role != PART_FAT || p.start + SECTOR > x.size || !exam_read(x, p.start, b, SECTOR))
            continue;
        // Counted in 512-byte sectors, a partition may hold a file system
        // of larger sectors; counted in larger units, the file system's
        // sectors are that unit.
        if (is_boot_sector(b, SECTOR) && (l.unit == SECTOR || le16(b + 11) == l.unit))
            found++;
    }
    return found;
}

Layout trial;

int mbr_read(Exam& x, const uint8_t* first, Layout& l)
{
    // The table does not say its unit: it is the first under which a FAT
    // partition starts with its boot sector. One unit for the whole table,
    // so that no partition's boot sector is taken for another's.
    uint32_t chosen = SECTOR;
    for (uint32_t unit : UNITS) {
        int read = read_in(x, first, unit, trial);
        uint32_t found = read ? boot_sectors_found(x, trial) : 0;
        // What the trial found wrong is found again under the unit chosen.
        x.fault[0] = 0;
        x.error = 0;
        if (found > 0) {
            chosen = unit;
            break;
        }
    }
    return read_in(x, first, chosen, l);
}

}  // namespace

extern const TableOps mbr_table = {"MBR", mbr_recognise, mbr_read};

bool protective_mbr(const uint8_t* first, uint32_t got)
{
    if (!table_sector(first, got))
        return false;
    for (int i = 0; i < 4; i++)
        if (entry(first, i).type == PROTECTIVE)
            return true;
    return false;
}
