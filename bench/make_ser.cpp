// Writes the benchmark's serial files: valid, one volume, many objects, so
// that plomek walks them to "Finished successfully". Streamed object by
// object, so that a file of any size needs little memory to make.
//
//   make_ser small  PATH ITEMS [DEFECTS]   bodies of 20-40 bytes, 0-16 data bytes
//   make_ser large  PATH ITEMS             item data of 4-64 KiB
//   make_ser floppy PATH                   mixed items filling a 1.44 MB disk
//   make_ser floppy-set PATH1 PATH2        a file of two volumes, each of them
//                                          filling a 1.44 MB disk
//
// DEFECTS items, spread evenly, get a tag that plomek repairs. The same
// arguments always give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ser_builder.h"

namespace {

// A fixed generator (splitmix64), so that every run makes the same files.
uint64_t seed = 0x5E81A1F11E5ULL;

uint32_t next_in(uint32_t low, uint32_t high)
{
    uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return low + static_cast<uint32_t>(z % (high - low + 1));
}

struct Writer {
    std::FILE* out;
    uint64_t written = 0;

    void put(ser::File& part)
    {
        if (std::fwrite(part.bytes.data(), 1, part.size(), out) != part.size()) {
            std::perror("make_ser: write");
            std::exit(1);
        }
        written += part.size();
        part.bytes.clear();
    }
};

// How the items of a file look: data length and name length of item i.
struct Shape {
    uint32_t data_low, data_high;
    uint32_t name_low, name_high;
};

// A name of n characters; the body is then 14 + n + 1 bytes long.
std::string name_of(uint32_t n)
{
    std::string s(n, 'n');
    for (uint32_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    return s;
}

// ITEMS items in objects of at most per_object; with a size limit instead
// (items 0), items are added while the file stays under it.
uint64_t write_file(const char* path, const Shape& shape, uint32_t items, uint32_t defects,
                    uint32_t per_object, uint64_t size_limit, uint16_t volume = 1, uint16_t continued = 0)
{
    Writer w{std::fopen(path, "wb")};
    if (w.out == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    static char buffer[1 << 20];
    std::setvbuf(w.out, buffer, _IOFBF, sizeof buffer);

    // With a size limit the item count is found first by a dry run of the
    // same generator, so that the header can carry the object count.
    if (size_limit != 0) {
        uint64_t saved = seed;
        uint64_t size = 24;  // the volume header
        items = 0;
        for (;;) {
            uint64_t object = items % per_object == 0 ? 26 : 0;
            uint32_t data = next_in(shape.data_low, shape.data_high);
            uint32_t name = next_in(shape.name_low, shape.name_high);
            uint64_t body = 14 + name + 1;
            uint64_t item = ((4 + body + 1) & ~1ull) + ((data + 1) & ~1ull);
            if (size + object + item > size_limit)
                break;
            size += object + item;
            items++;
        }
        seed = saved;
    }
    uint32_t objects = (items + per_object - 1) / per_object;
    if (objects > 0xFFFF) {
        std::fprintf(stderr, "make_ser: too many objects\n");
        std::exit(1);
    }
    ser::File part;
    part.volume_header(volume, static_cast<uint16_t>(objects), continued);
    w.put(part);
    uint32_t every = defects ? items / defects : 0;
    uint32_t made = 0;
    for (uint32_t i = 0; i < items; i++) {
        if (i % per_object == 0) {
            uint32_t left = items - i;
            uint16_t count = static_cast<uint16_t>(left < per_object ? left : per_object);
            bool last = left <= per_object;
            part.object(count, last ? 0 : 0x0002);
        }
        uint32_t data = next_in(shape.data_low, shape.data_high);
        uint32_t name = next_in(shape.name_low, shape.name_high);
        // A defective tag of five characters: the repair moves it into the name.
        bool defective = every != 0 && made < defects && i % every == every / 2;
        made += defective;
        part.item(data, defective ? "FIXME" : ".", name_of(name));
        if (part.size() >= (1u << 20))
            w.put(part);
    }
    w.put(part);
    if (std::fclose(w.out) != 0) {
        std::perror(path);
        std::exit(1);
    }
    return w.written;
}

uint32_t number(const char* text)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != 0 || v == 0 || v > 0xFFFFFFFFul) {
        std::fprintf(stderr, "make_ser: bad number %s\n", text);
        std::exit(2);
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_ser small|large|floppy PATH [ITEMS [DEFECTS]]\n");
        return 2;
    }
    std::string kind = argv[1];
    const char* path = argv[2];
    uint64_t size = 0;
    if (kind == "small" && (argc == 4 || argc == 5)) {
        // Bodies of 20 to 40 bytes: names of 5 to 25 characters.
        uint32_t defects = argc == 5 ? number(argv[4]) : 0;
        size = write_file(path, Shape{0, 16, 5, 25}, number(argv[3]), defects, 2000, 0);
    } else if (kind == "large" && argc == 4) {
        size = write_file(path, Shape{4096, 65536, 5, 25}, number(argv[3]), 0, 1000, 0);
    } else if (kind == "floppy" && argc == 3) {
        // What a disk of records holds: items of any size up to 4 KiB.
        size = write_file(path, Shape{0, 4096, 5, 25}, 0, 0, 100, 1474560);
    } else if (kind == "floppy-set" && argc == 4) {
        // One object on each disk: volume 1 ends after its last item, and
        // the object goes on after volume 2's first object record, which
        // counts it again (so both headers say one object).
        const uint64_t room = 2847 * 512;  // the data area of a 1.44 MB floppy
        size = write_file(path, Shape{0, 4096, 5, 25}, 0, 0, 0xFFFF, room, 1, 1);
        size += write_file(argv[3], Shape{0, 4096, 5, 25}, 0, 0, 0xFFFF, room, 2, 0);
    } else {
        std::fprintf(stderr, "make_ser: bad arguments\n");
        return 2;
    }
    std::printf("%s %llu bytes\n", path, static_cast<unsigned long long>(size));
    return 0;
}
