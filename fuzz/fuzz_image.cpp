// The image layer under libFuzzer: a FAT image holding a serial file with
// defects, in clusters out of order, alone or as a partition of a disk (a
// primary one of an MBR, a logical one behind an extended boot record, or
// one of a GPT), whose FATs (every copy), whose directory entry's first
// cluster and size, and whose partition table the input rewrites byte by
// byte. plomek-set then runs over it in memory. Whatever the input:
//
// - no read or write reaches past the end of the image;
// - every write lies inside a cluster of the file's chain as the damaged
//   FAT gives it, within the bytes its size covers;
// - no byte changes but those written;
// - an image refused is not written at all.
//
// Input: byte 0 picks the geometry (bits 0-1), the table (bits 2-3: none,
// MBR, MBR with an extended partition, GPT) and whether the GPT's CRCs are
// made right again after the patches (bit 4); then (u16 le place, u8 value)
// patches, place taken modulo the FAT bytes, plus the entry's 8 cluster and
// size bytes, plus the table's first TABLE_BYTES bytes of the disk.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem_host.h"
#include "support/fat_image.h"

namespace {

using memhost::Bytes;
using memhost::Call;

struct Geometry {
    int bits;
    uint32_t sector, per_cluster, clusters;
};

constexpr Geometry GEOMETRIES[] = {{12, 512, 1, 120}, {16, 512, 1, 4100}, {32, 4096, 1, 40}, {12, 2048, 2, 30}};
constexpr int ENTRY_FIELDS[] = {26, 27, 20, 21, 28, 29, 30, 31};

// Partitioned, the file system starts at sector BASE_SECTOR of the disk;
// what lies before it is the table's (and an unformatted partition 1).
constexpr uint32_t BASE_SECTOR = 64;
constexpr uint64_t BASE = BASE_SECTOR * 512ull;
constexpr uint64_t TABLE_BYTES = 9 * 512;
enum Table { NONE, MBR, EXTENDED, GPT };

void put32(Bytes& b, uint64_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

void put64(Bytes& b, uint64_t at, uint64_t v)
{
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

void table_entry(Bytes& b, uint64_t at, uint8_t type, uint32_t first, uint32_t count)
{
    b[at + 4] = type;
    put32(b, at + 8, first);
    put32(b, at + 12, count);
}

void sign(Bytes& b, uint64_t sector)
{
    b[sector * 512 + 510] = 0x55;
    b[sector * 512 + 511] = 0xAA;
}

uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The GPT's header at sector 1 and its 4 entries at sector 2.
void gpt_crcs(Bytes& disk)
{
    put32(disk, 512 + 88, crc32(disk.data() + 1024, 4 * 128));
    put32(disk, 512 + 16, 0);
    put32(disk, 512 + 16, crc32(disk.data() + 512, 92));
}

// The file system fs as partition 2 (or logical partition 5) of a disk.
Bytes disk_of(const Bytes& fs, Table table)
{
    uint32_t sectors = uint32_t(fs.size() / 512);
    uint32_t total = BASE_SECTOR + sectors + 8;
    Bytes disk(uint64_t(total) * 512, 0);
    std::copy(fs.begin(), fs.end(), disk.begin() + BASE);
    if (table == MBR) {
        table_entry(disk, 446, 0x06, 8, BASE_SECTOR - 8);
        table_entry(disk, 462, 0x0C, BASE_SECTOR, sectors);
    } else if (table == EXTENDED) {
        table_entry(disk, 446, 0x0F, 8, BASE_SECTOR - 8 + sectors);
        table_entry(disk, 8 * 512 + 446, 0x01, BASE_SECTOR - 8, sectors);
        sign(disk, 8);
    } else {
        table_entry(disk, 446, 0xEE, 1, total - 1);
        std::memcpy(disk.data() + 512, "EFI PART", 8);
        put32(disk, 512 + 8, 0x00010000);
        put32(disk, 512 + 12, 92);
        put64(disk, 512 + 24, 1);
        put64(disk, 512 + 32, total - 1);
        put64(disk, 512 + 40, 3);
        put64(disk, 512 + 48, total - 2);
        put64(disk, 512 + 72, 2);
        put32(disk, 512 + 80, 4);
        put32(disk, 512 + 84, 128);
        static const uint8_t LINUX[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                          0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
        static const uint8_t BASIC[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                          0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        std::memcpy(disk.data() + 1024, LINUX, 16);
        put64(disk, 1024 + 32, 8);
        put64(disk, 1024 + 40, BASE_SECTOR - 1);
        std::memcpy(disk.data() + 1024 + 128, BASIC, 16);
        put64(disk, 1024 + 128 + 32, BASE_SECTOR);
        put64(disk, 1024 + 128 + 40, BASE_SECTOR + sectors - 1);
        gpt_crcs(disk);
    }
    sign(disk, 0);
    return disk;
}

[[noreturn]] void fail(const char* what, const memhost::Result& r)
{
    std::fprintf(stderr, "invariant broken: %s\nstatus %d, output:\n%s\n", what, r.status, r.out.c_str());
    std::abort();
}

uint32_t fat_entry(const fat::Image& img, const Bytes& b, uint32_t c)
{
    uint64_t at = img.fat_at;
    if (img.bits == 12) {
        at += c + c / 2;
        uint32_t pair = b[at] | (b[at + 1] << 8);
        return c & 1 ? pair >> 4 : pair & 0xFFF;
    }
    if (img.bits == 16)
        return b[at + 2 * c] | (b[at + 2 * c + 1] << 8);
    return (b[at + 4 * c] | (b[at + 4 * c + 1] << 8) | (b[at + 4 * c + 2] << 16) |
            (uint32_t(b[at + 4 * c + 3]) << 24)) & 0x0FFFFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Geometry& g = GEOMETRIES[data[0] % 4];
    fat::Image img(g.bits, g.sector, g.per_cluster, g.clusters);
    ser::File f;
    f.volume_header(1, 1).object(6);
    for (uint32_t i = 0; i < 6; i++)
        f.item(97 * i % 300, "TAGX", "a name long enough");
    uint32_t sub = img.add_dir(fat::ROOT, "SUB");
    img.add_file(fat::ROOT, "OTHER.TXT", Bytes(900, 'o'));
    size_t need = (f.size() + img.cluster_bytes() - 1) / img.cluster_bytes();
    std::vector<uint32_t> cs;
    for (size_t i = 0; i < need; i++)
        cs.push_back(uint32_t(img.next_free + 3 * (need - i)));
    img.add_file(sub, "DATA.SER", f.bytes, cs);
    uint64_t entry = img.entry_at(sub, 2);
    uint64_t fat_bytes = uint64_t(img.fats) * img.fat_sectors * img.sector;
    auto table = Table((data[0] >> 2) & 3);
    uint64_t base = table == NONE ? 0 : BASE;
    Bytes disk = table == NONE ? img.bytes : disk_of(img.bytes, table);
    uint64_t table_bytes = table == NONE ? 0 : TABLE_BYTES;
    for (size_t at = 1; at + 3 <= size; at += 3) {
        uint64_t place = (data[at] | (data[at + 1] << 8)) % (fat_bytes + 8 + table_bytes);
        uint64_t where = place < fat_bytes       ? base + img.fat_at + place
                         : place < fat_bytes + 8 ? base + entry + ENTRY_FIELDS[place - fat_bytes]
                                                 : place - fat_bytes - 8;
        // No sector before the file system can be made to open with a jump:
        // the one FAT boot sector on the disk stays the one at base.
        if (place >= fat_bytes + 8 && where % 512 < 3)
            continue;
        disk[where] = data[at + 2];
    }
    if (table == GPT && (data[0] & 0x10))
        gpt_crcs(disk);
    // The file system as the patches left it, for the chain below.
    std::copy(disk.begin() + base, disk.begin() + base + img.bytes.size(), img.bytes.begin());

    memhost::Setup s;
    s.volumes = {disk};
    s.paths = {"disk.img"};
    memhost::Result r = memhost::run(s, {"-v", "disk.img"});

    // The chain as the (damaged) first FAT gives it, as far as the size needs.
    uint32_t first = img.bytes[entry + 26] | (img.bytes[entry + 27] << 8);
    if (img.bits == 32)
        first |= uint32_t(img.bytes[entry + 20] | (img.bytes[entry + 21] << 8)) << 16;
    uint32_t file_size = img.bytes[entry + 28] | (img.bytes[entry + 29] << 8) | (img.bytes[entry + 30] << 16) |
                         (uint32_t(img.bytes[entry + 31]) << 24);
    std::vector<std::pair<uint64_t, uint64_t>> allowed;  // [from, to) in the image
    uint32_t c = first;
    for (uint64_t done = 0; done < file_size && c >= 2 && c <= g.clusters + 1 && allowed.size() <= g.clusters;) {
        uint64_t n = std::min<uint64_t>(img.cluster_bytes(), file_size - done);
        allowed.push_back({base + img.cluster_at(c), base + img.cluster_at(c) + n});
        done += n;
        c = fat_entry(img, img.bytes, c);
    }

    Bytes expect = disk;
    bool wrote = false;
    for (const memhost::Event& e : r.events) {
        if ((e.call == Call::READ || e.call == Call::WRITE) && e.position + e.count > disk.size())
            fail("a transfer past the end of the image", r);
        if (e.call != Call::WRITE)
            continue;
        wrote = true;
        bool inside = false;
        for (const auto& [from, to] : allowed)
            inside |= e.position >= from && e.position + e.count <= to;
        if (!inside)
            fail("a write outside the file's clusters", r);
        std::copy(r.volumes[0].begin() + e.position, r.volumes[0].begin() + e.position + e.count,
                  expect.begin() + e.position);
    }
    if (r.volumes[0] != expect)
        fail("bytes changed that were not written", r);
    if (wrote && (r.out.find(" Error: Image ") != std::string::npos || (r.status & 8) != 0))
        fail("a refused image was written", r);
    return 0;
}
