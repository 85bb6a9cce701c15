// Shared by the image layer's files: the geometry of one FAT file system
// inside an image, the examination's reads, and the map from a file's
// offsets to the image's.
#pragma once

#include <cstdint>

#include "image/source.h"

// A run of the file's bytes that lies in consecutive clusters.
struct Extent {
    uint32_t file_at;   // offset in the file of its first byte
    uint32_t length;    // bytes of the file it holds
    uint64_t image_at;  // offset of that first byte in the image
};

// One FAT file system of an image: the whole image, or one partition.
struct Fs {
    int partition;      // 0 for an unpartitioned image, else its number
    uint64_t start;     // offset of its boot sector in the image
    uint64_t end;       // offset just past its last byte
    uint32_t cluster;   // bytes per cluster
    int bits;           // 12, 16 or 32
    uint32_t fats;      // FAT copies that must agree (1 when mirroring is off)
    uint64_t fat_at;    // offset of the FAT read (the active one on FAT32)
    uint64_t fat_bytes; // size of one FAT
    uint64_t root_at;   // FAT12/16: the fixed root directory
    uint32_t root_bytes;
    uint32_t root_cluster;  // FAT32: first cluster of the root directory
    uint64_t data_at;   // offset of cluster 2
    uint32_t last_cluster;  // highest cluster number in the data area
};

// What the examination of one image knows. Reads go through a few blocks
// of the image kept here, so that the FAT and directories cost few host
// calls: one for each FAT copy that is compared, one for the directory.
constexpr uint32_t EXAM_BLOCK = 32768;
constexpr int EXAM_BLOCKS = 4;
constexpr uint32_t FAULT_ROOM = 1200;

struct ExamBlock {
    uint64_t at;
    uint32_t length;  // 0: nothing held
    uint32_t used;    // when it was last used, for the choice of the one to refill
    uint8_t bytes[EXAM_BLOCK];
};

struct Exam {
    Source source;          // the disk, whatever file holds it
    uint64_t size;          // of the disk
    uint32_t clock;
    ExamBlock blocks[EXAM_BLOCKS];
    char fault[FAULT_ROOM]; // what is wrong, once something is
    int error;              // the failed read's error code, 0 if none failed
};

// Reads n bytes at offset at of the image. 0 after noting the fault (a read
// error, or bytes past the end of the image).
int exam_read(Exam& x, uint64_t at, uint8_t* dst, uint32_t n);
// Notes what is wrong (printf-style); returns 0 for the caller to pass on.
[[gnu::format(printf, 2, 3)]] int exam_fault(Exam& x, const char* format, ...);

inline uint32_t le16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const uint8_t* p)
{
    return le16(p) | (le16(p + 2) << 16);
}

// A FAT boot sector: a jump instruction, then a parameter block as below.
bool is_boot_sector(const uint8_t* b, uint32_t got);
// A parameter block whose values a FAT file system can have (the jump
// instruction before it aside).
bool has_parameter_block(const uint8_t* b, uint32_t got);
// The layout the boot sector b describes, for a file system that starts at
// byte start of the disk and must end by limit. 0 after noting the fault.
int read_geometry(Exam& x, const uint8_t* b, uint64_t start, uint64_t limit, int partition, Fs& fs);

// What a FAT entry says of the cluster after the one it belongs to.
enum Link { LINK_NEXT, LINK_END, LINK_FREE, LINK_RESERVED, LINK_BAD, LINK_OUT };

// Entry cluster of every FAT copy that must agree; 0 after noting a fault
// (copies that disagree included), with owner naming the chain's owner.
int fat_link(Exam& x, const Fs& fs, uint32_t cluster, const char* owner, uint32_t* next, Link* link);
// The same from the FAT read alone, for chains that are not checked.
int fat_link_read(Exam& x, const Fs& fs, uint32_t cluster, uint32_t* next, Link* link);

// Notes the fault of owner's chain at cluster, whose entry is link (neither
// a next cluster nor the end). Returns 0.
int chain_link_fault(Exam& x, const char* owner, uint32_t cluster, Link link);

inline uint64_t cluster_at(const Fs& fs, uint32_t cluster)
{
    return fs.data_at + static_cast<uint64_t>(cluster - 2) * fs.cluster;
}

// The file's clusters, one bit each, marked by file_chain.
struct Marks {
    uint8_t* bits;
    uint32_t count;
};

inline bool marked(const Marks& m, uint32_t cluster)
{
    return cluster < m.count && (m.bits[cluster >> 3] >> (cluster & 7)) & 1;
}

// Follows and checks the chain of the file called name (first cluster,
// size in bytes): in range, no free, bad or reserved cluster, no loop, every
// FAT copy the same, an end mark right after the clusters the size needs,
// every byte of the file inside the image. Builds its extents and marks.
// 0 after noting the fault.
int file_chain(Exam& x, const Fs& fs, const char* name, uint32_t first, uint32_t size, Extent** extents,
               uint32_t* extent_count, Marks* marks);

// A file found by the directory search.
struct Candidate {
    char* inside;       // path inside the file system, "/DIR/NAME.SER"
    int fs;             // index of its file system
    uint32_t first;     // first cluster
    uint32_t size;
    uint64_t entry_at;  // offset of its directory entry in the image
};

struct Search {
    const char* wanted;  // --name, or null for the one .SER file
    Candidate* found;
    uint32_t count;
    uint32_t room;
};

// Searches every directory of fs for candidates, checking each
// directory's own chain on the way. 0 after noting a fault.
int search_file_system(Exam& x, const Fs& fs, int index, Search& s);
// Checks that no other file or directory of fs uses a cluster of the
// chosen one. 0 after noting the fault.
int check_shared(Exam& x, const Fs& fs, const Candidate& chosen, const Marks& marks);
