// The partition floor: where on the disk file systems may lie. A table of
// operations a kind of partition table (none, MBR with its chain of
// extended boot records, GPT), each reading the disk only through the
// examination's reads of the byte source. Nothing here prints.
#pragma once

#include <cstdint>

#include "image/fat.h"

// What the table says a partition may hold.
enum PartRole {
    PART_FAT,    // a type that holds FAT: look for its boot sector
    PART_OTHER,  // another file system's type: never written, only kept clear of
    PART_EXTENDED,  // an MBR's extended partition: the logical ones lie inside
};

// One partition, or the whole disk when there is no table.
struct Part {
    int number;          // 0: the whole disk; MBR 1-4 primary, 5 up logical; GPT from 1
    uint64_t start;      // bytes on the disk
    uint64_t end;        // just past its last byte
    PartRole role;
    uint32_t type;       // the MBR type byte; 0 for GPT
    int logical;         // 1: inside the extended partition
};

// A stretch of the disk that no partition may share: a table's own sectors.
struct Reserved {
    uint64_t start;
    uint64_t end;
    const char* what;    // "the partition table", "an extended boot record", ...
    int logical;         // 1: inside the extended partition
};

constexpr uint32_t MOST_PARTS = 256;
constexpr uint32_t MOST_RESERVED = MOST_PARTS + 4;

struct Layout {
    const char* table;   // the table's name, for lines
    uint32_t unit;       // bytes of the sectors the table counts in
    Part parts[MOST_PARTS];
    uint32_t count;
    Reserved reserved[MOST_RESERVED];
    uint32_t reserved_count;
};

struct TableOps {
    const char* name;
    // 1 when the disk whose first sector is first (got bytes) holds this
    // kind of table (reading more of it through x where that tells).
    int (*recognise)(Exam& x, const uint8_t* first, uint32_t got);
    // Reads the partitions into l. 0 after noting the fault.
    int (*read)(Exam& x, const uint8_t* first, Layout& l);
};

extern const TableOps no_table;
extern const TableOps mbr_table;
extern const TableOps gpt_table;

// The table the disk holds, or null when its first sector is none of them
// (not a disk image).
const TableOps* table_of(Exam& x, const uint8_t* first, uint32_t got);

// An MBR whose entries announce a GPT (type EEh).
bool protective_mbr(const uint8_t* first, uint32_t got);

// Adds a partition or a reserved stretch; 0 after noting that the table
// holds more than can be kept.
int add_part(Exam& x, Layout& l, const Part& p);
int add_reserved(Exam& x, Layout& l, const Reserved& r);

// Checks that every partition lies on the disk, and clear of every other
// partition and of the table's own sectors; the logical partitions and
// their boot records, inside the extended partition, are kept apart among
// themselves (the reader checks that they lie inside it). 0 after noting
// the fault.
int check_layout(Exam& x, const Layout& l);

// What plomek-set found on a disk: its FAT file systems, and what the
// partitions that hold none of them hold instead.
struct Findings {
    Fs fs[MOST_PARTS];
    uint32_t count;
    // "partition 1 (exFAT), ...": FAT-typed partitions without FAT, left alone.
    char skipped[FAULT_ROOM];
    // "exFAT in partition 1, ...": what the disk holds instead of FAT.
    char holds[FAULT_ROOM];
};

// Reads the table of the disk whose first sector is first (got bytes), and
// each partition's boot sector. 0 when the disk holds no table and no file
// system (it is not a disk image); -1 after noting the fault of a table or
// a FAT boot sector that is there and broken; else 1 (f.count may be 0).
int find_file_systems(Exam& x, const uint8_t* first, uint32_t got, Findings& f);

// "partition 3" into room (24 bytes); "the image" for the whole disk.
const char* part_name(int number, char* room);
