// Disk images for the benchmark of plomek-set's examination:
//
//   make_image loops IMAGE     IMAGE: a FAT32 image made by mkfs.fat and
//                              filled by mcopy with DATA.SER and other files
//                              in its root. Every other file's chain is made
//                              to run into one cluster that links to itself.
//   make_image levels IMAGE N  writes a FAT12 image whose directories are
//                              cross-linked N levels deep (each level listed
//                              twice by the one above), with /DATA.SER.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/fat_image.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "make_image: %s\n", what.c_str());
    std::exit(2);
}

// Reads n bytes as a little-endian number, starting from the last byte: the bytes 00 02 with n = 2
// give 0x0200, or 512.
uint32_t le(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Sizes are in bytes. fat_at is where the first FAT starts, fat_bytes is the size of one FAT,
// data_at is where cluster 2 starts, and root is the root directory's first cluster.
struct Fat32 {
    int fd;
    uint32_t sector, cluster, fats;
    uint64_t fat_at, fat_bytes, data_at;
    uint32_t root;
};

void read_exact(int fd, uint8_t* b, size_t n, uint64_t at)
{
    if (pread(fd, b, n, off_t(at)) != ssize_t(n))
        fail("short read");
}

// Reads from the first FAT only, and keeps just the low 28 bits of the entry.
uint32_t entry(const Fat32& f, uint32_t c)
{
    uint8_t b[4];
    read_exact(f.fd, b, 4, f.fat_at + 4ull * c);
    return le(b, 4) & 0x0FFFFFFF;
}

// Writes the same value into every FAT copy, so that the copies still agree afterwards.
void set_entry(const Fat32& f, uint32_t c, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    for (uint32_t k = 0; k < f.fats; k++)
        if (pwrite(f.fd, b, 4, off_t(f.fat_at + k * f.fat_bytes + 4ull * c)) != 4)
            fail("short write");
}

int loops(const char* path)
{
    Fat32 f{};
    f.fd = open(path, O_RDWR);
    if (f.fd < 0)
        fail(std::string("cannot open ") + path);
    uint8_t boot[512];
    read_exact(f.fd, boot, 512, 0);
    // The 16-bit sectors-per-FAT field at offset 22 is zero on FAT32, so a nonzero value means the
    // image is not FAT32.
    if (le(boot + 22, 2) != 0)
        fail("not a FAT32 image");
    f.sector = le(boot + 11, 2);
    // Bytes per sector times sectors per cluster, for example 512 × 8 = 4096.
    f.cluster = f.sector * boot[13];
    f.fats = boot[16];
    f.fat_at = uint64_t(le(boot + 14, 2)) * f.sector;
    f.fat_bytes = uint64_t(le(boot + 36, 4)) * f.sector;
    f.data_at = f.fat_at + f.fats * f.fat_bytes;
    f.root = le(boot + 44, 4);
    uint32_t loop = 0, files = 0;
    // Follows the root directory's chain until a cluster number below 2 or an end-of-chain value
    // of 0x0FFFFFF8 or more.
    for (uint32_t c = f.root; c >= 2 && c < 0x0FFFFFF8; c = entry(f, c)) {
        std::string dir(f.cluster, '\0');
        // Clusters are numbered from 2, so cluster c starts (c − 2) clusters into the data area.
        read_exact(f.fd, reinterpret_cast<uint8_t*>(dir.data()), f.cluster, f.data_at + uint64_t(c - 2) * f.cluster);
        for (uint32_t at = 0; at + 32 <= f.cluster; at += 32) {
            const auto* e = reinterpret_cast<const uint8_t*>(dir.data()) + at;
            // Skips empty, deleted and long-name entries, volume labels and directories, and
            // DATA.SER itself, which is left untouched.
            if (e[0] == 0 || e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x18) || std::memcmp(e, "DATA    SER", 11) == 0)
                continue;
            // FAT32 splits the first cluster into a low half at offset 26 and a high half at
            // offset 20.
            uint32_t first = le(e + 26, 2) | le(e + 20, 2) << 16;
            // The first file's first cluster becomes the loop. Each later file's first cluster is
            // pointed at it, so with a loop at 5, a file starting at 9 runs 9→5→5→…
            if (loop == 0) {
                loop = first;
                set_entry(f, loop, loop);
            } else {
                set_entry(f, first, loop);
            }
            files++;
        }
    }
    close(f.fd);
    std::printf("%u chains run into cluster %u, which links to itself\n", files, loop);
    return 0;
}

int levels(const char* path, int n)
{
    // Builds a serial file with one volume, one object, and one item of 100 data bytes, tag "."
    // and name "item".
    fat::Image fs(12, 512, 1, 2000);
    ser::File f;
    f.volume_header(1, 1).object(1).item(100, ".", "item");
    fs.add_file(fat::ROOT, "DATA.SER", f.bytes);
    fs.cross_linked_levels(n);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write is reported the same way as a failed open.
    if (fd < 0 || write(fd, fs.bytes.data(), fs.bytes.size()) != ssize_t(fs.bytes.size()))
        fail(std::string("cannot write ") + path);
    close(fd);
    std::printf("%d levels of directories, each listed twice\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "loops") == 0)
        return loops(argv[2]);
    // N is read with atoi, so text that is not a number gives 0 levels.
    if (argc == 4 && std::strcmp(argv[1], "levels") == 0)
        return levels(argv[2], std::atoi(argv[3]));
    fail("usage: make_image loops IMAGE | make_image levels IMAGE N");
}
