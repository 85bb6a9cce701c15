// The image layer under libFuzzer: a FAT image holding a serial file with
// defects, in clusters out of order, in a subdirectory under a long name,
// whose FATs (every copy), directory entry's first cluster and size, and
// long-name entries the input rewrites byte by byte. plomek-set then runs
// over it in memory. Whatever the input:
//
// - no read or write reaches past the end of the image;
// - every write lies inside a cluster of the file's chain as the damaged
//   FAT gives it, within the bytes its size covers;
// - no byte changes but those written;
// - an image refused is not written at all.
//
// Input: byte 0 picks the geometry; then (u16 le place, u8 value) patches,
// place taken modulo the FAT bytes, the entry's 8 cluster and size bytes and
// the long-name entries' bytes. A long-name entry keeps its attribute byte
// and its (always zero) cluster field, so that it stays one: the file is
// then the only one whose name can end in .SER, and its chain the only one
// a write may reach.
#include <cstdio>
#include <cstdlib>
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
constexpr int LONG_PARTS = 2;  // "Serial data.ser"
// The bytes of a long-name entry the input may rewrite: all but the
// attribute (11) and the cluster field (26, 27).
constexpr int LONG_FIELDS[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31};
constexpr int LONG_FIELD_COUNT = sizeof LONG_FIELDS / sizeof LONG_FIELDS[0];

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
    img.add_file(sub, "DATA.SER", f.bytes, cs, "Serial data.ser");
    uint64_t entry = img.entry_at(sub, 2 + LONG_PARTS);
    uint64_t fat_bytes = uint64_t(img.fats) * img.fat_sectors * img.sector;
    for (size_t at = 1; at + 3 <= size; at += 3) {
        uint64_t place = (data[at] | (data[at + 1] << 8)) % (fat_bytes + 8 + LONG_PARTS * LONG_FIELD_COUNT);
        uint64_t where = 0;
        if (place < fat_bytes) {
            where = img.fat_at + place;
        } else if (place < fat_bytes + 8) {
            where = entry + ENTRY_FIELDS[place - fat_bytes];
        } else {
            uint64_t k = place - fat_bytes - 8;
            where = img.entry_at(sub, 2 + uint32_t(k / LONG_FIELD_COUNT)) + LONG_FIELDS[k % LONG_FIELD_COUNT];
        }
        img.bytes[where] = data[at + 2];
    }

    memhost::Setup s;
    s.volumes = {img.bytes};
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
        allowed.push_back({img.cluster_at(c), img.cluster_at(c) + n});
        done += n;
        c = fat_entry(img, img.bytes, c);
    }

    Bytes expect = img.bytes;
    bool wrote = false;
    for (const memhost::Event& e : r.events) {
        if ((e.call == Call::READ || e.call == Call::WRITE) && e.position + e.count > img.bytes.size())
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
