// Disk images for the tests: made and filled by the real FAT tools (mkfs.fat,
// mformat, mcopy, mmd, mdel; fsck.fat as a judge), patched to make damage,
// and read back by a small FAT reader of the tests' own, written apart from
// the tool's, so that the tool's image layer is never its own witness.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/ser_builder.h"

namespace img {

using ser::Bytes;

// Runs a tool nobody here wrote (looked up in PATH, then in /usr/sbin and
// /sbin) and gives back what it printed. A tool that is missing or fails
// throws: the tests that need it fail, never skip, so that a machine without
// dosfstools or mtools cannot pass them by leaving them out.
std::string must_run(const std::vector<std::string>& argv);

// fsck.fat -n over the FAT volume at byte offset base of image: its output
// when it finds anything wrong, "" when the volume is clean.
std::string fsck_complaints(const std::string& image, uint64_t base = 0, uint64_t size = 0);

// Bytes of a file at any 64-bit offset; a read past the end is cut short.
Bytes read_at(const std::string& path, uint64_t offset, size_t n);
void write_at(const std::string& path, uint64_t offset, const Bytes& bytes);
uint64_t file_size(const std::string& path);

// A copy that keeps the original's holes, so a sparse image of several GiB
// costs what its data costs.
void copy_sparse(const std::string& from, const std::string& to);

// Offsets at which two files of the same size differ, looked for wherever
// either holds data (a hole reads as zeros). At most limit of them.
std::vector<uint64_t> differing_offsets(const std::string& a, const std::string& b, size_t limit = 100000);

// A primary partition of an MBR the test writes itself.
struct Partition {
    uint8_t type;
    uint32_t first_sector;  // in 512-byte sectors
    uint32_t sectors;
};
// An image of size bytes (sparse) holding only an MBR with these partitions.
void write_mbr_image(const std::string& path, uint64_t size, const std::vector<Partition>& partitions);

// One FAT volume as its boot sector describes it.
struct Fat {
    std::string image;
    uint64_t base = 0;          // byte offset of its first sector in the image
    uint32_t sector_size = 0;
    uint32_t cluster_size = 0;  // bytes
    uint32_t fat_count = 0;
    uint32_t fat_bytes = 0;     // bytes of each copy
    uint64_t fat_at = 0;        // the first copy
    uint64_t root_at = 0;       // the fixed root directory of FAT12 and FAT16
    uint32_t root_bytes = 0;
    uint32_t root_cluster = 0;  // FAT32's root directory
    uint64_t data_at = 0;       // cluster 2
    uint32_t clusters = 0;      // data clusters: 2 .. clusters + 1
    uint64_t volume_bytes = 0;
    int bits = 0;               // 12, 16 or 32
};
Fat read_fat(const std::string& image, uint64_t base = 0);

uint32_t fat_entry(const Fat& fat, uint32_t cluster, uint32_t copy = 0);
// Writes the entry of cluster into the FAT copies listed (all when empty).
void set_fat_entry(const Fat& fat, uint32_t cluster, uint32_t value, const std::vector<uint32_t>& copies = {});
uint32_t end_of_chain(const Fat& fat);
bool is_end_of_chain(const Fat& fat, uint32_t value);
uint64_t cluster_at(const Fat& fat, uint32_t cluster);

// A file or directory, with its path as the tool names it: the long name
// where one is stored, else the 8.3 name, joined by "/" from the root.
struct Entry {
    std::string path;
    std::string short_name;  // NAME.EXT as stored
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    bool directory = false;
};
// Every file and directory, in directory order, each directory's contents
// right after it.
std::vector<Entry> entries(const Fat& fat);
Entry find_entry(const Fat& fat, const std::string& path);  // throws when absent

// The chain from first as the first FAT copy gives it; throws on a loop or
// a cluster out of range, which an image the tools made never has.
std::vector<uint32_t> chain(const Fat& fat, uint32_t first);
// Image offset of each byte of the file, in file order.
std::vector<uint64_t> byte_places(const Fat& fat, const Entry& file);
Bytes contents(const Fat& fat, const Entry& file);

// The image argument mtools takes for the volume at base.
std::string mtools_image(const std::string& image, uint64_t base);

}  // namespace img
