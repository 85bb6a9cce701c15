// Writes the seed corpus: serial files made with the test fixture builder,
// wrapped in the fuzz input layout with keys and failure points.
// Usage: plomek_make_corpus <directory> [<ser-directory>]
// With a second directory, each single-volume file that no failure is
// injected into is also written there as <name>.SER, for runs of the real
// binary (under valgrind in CI).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "support/ser_builder.h"
#include "support/volume_sets.h"

using fuzz_input::Bytes;
using fuzz_input::Input;
using ser::File;

namespace {

std::string directory;
std::string ser_directory;
int written = 0;

void write_bytes(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void emit(const char* name, const std::vector<Bytes>& volumes, Bytes keys = {}, uint16_t fail_at = 0,
          uint8_t fail_error = 0, uint16_t cut_at = 0)
{
    Input in;
    in.volumes = volumes;
    if (keys.empty())
        keys.assign(volumes.size() - 1, 'x');
    in.keys = keys;
    in.fail_at = fail_at;
    in.fail_error = fail_error;
    in.cut_at = cut_at;
    write_bytes(directory + "/" + name, fuzz_input::encode(in));
    if (!ser_directory.empty() && volumes.size() == 1 && fail_at == 0 && cut_at == 0)
        write_bytes(ser_directory + "/" + name + ".SER", volumes[0]);
    written++;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <directory> [<ser-directory>]\n", argv[0]);
        return 2;
    }
    directory = argv[1];
    if (argc == 3)
        ser_directory = argv[2];

    File clean;
    clean.volume_header(1, 2).object(2).item(10, ".a").item(3, "").object(1).item(0, ".z");
    emit("single-clean", {clean.bytes});

    File defects;
    defects.volume_header(1, 2)
        .object(4)
        .item(5, "AB", "name1")
        .item(4, "WXYZ", "second")
        .item(3, "VWXYZ", "n")
        .item(7, "LONGTAG", "the name")
        .object(1)
        .item_raw(Bytes{0, 0, 0, 0, 1, 2, 3, 4, 'Q', 'Q', 'Q'}, 0);
    emit("single-defects", {defects.bytes});
    emit("single-defects-fail-write", {defects.bytes}, {}, 10, 28);
    emit("single-defects-fail-commit", {defects.bytes}, {}, 11, 5);
    emit("single-defects-fail-read", {defects.bytes}, {}, 14, 13);
    emit("single-defects-cut-read", {defects.bytes}, {}, 0, 0, 6);

    File no_room;  // a long tag whose moved copy would not fit in the body
    no_room.volume_header(1, 1).object(1).item_raw(Bytes{2, 0, 0, 0, 9, 9, 9, 9, 'A', 'B', 'C', 'D', 'E', 0, 'n', 0}, 2);
    emit("tag-no-room", {no_room.bytes});

    File short_body;  // item bodies of 0, 8 and 9 bytes
    short_body.volume_header(1, 1).object(3).record(7, 4).record(7, 12, Bytes(8, 0)).record(7, 13, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'Z'});
    emit("short-item-bodies", {short_body.bytes});

    File odd;  // odd lengths, unknown types, a second volume header mid-volume
    odd.volume_header(1, 1, 0, 25).record(0x0107, 9, Bytes(5, 'u')).volume_header(1, 1).object(2, 0, 21).item(1, "odd1", "x").item(0, "");
    emit("odd-lengths-and-types", {odd.bytes});

    File not_last;  // the not-last flag keeps the walk going past the counts
    not_last.volume_header(1, 1).object(0, 2).object(1).item(2, "KEEP", "going");
    emit("not-last-flag", {not_last.bytes});

    File largest;
    largest.volume_header(1, 1).object(1).item_raw([] {
        Bytes b = ser::item_body(0, "BIG1", "n");
        b.resize(32763, 'b');
        return b;
    }(), 0);
    emit("largest-record", {largest.bytes});

    File too_long;
    too_long.volume_header(1, 1).object(1).record(7, 32768);
    emit("length-too-large", {too_long.bytes});

    File below_four;
    below_four.volume_header(1, 1).object(1).record(9, 2);
    emit("length-below-four", {below_four.bytes});

    File not_serial;
    not_serial.record(2, 26);
    emit("not-serial", {not_serial.bytes});
    emit("empty-file", {Bytes{}});

    File wrong;
    wrong.volume_header(2, 1).object(0);
    emit("wrong-volume", {wrong.bytes});

    File overrun;
    overrun.volume_header(1, 1).object(1).item(100, "OVER", "name").cut(overrun.size() - 50);
    emit("repair-then-overrun", {overrun.bytes});

    File cut_header;
    cut_header.volume_header(1, 1).object(1).item(0, ".a").raw(Bytes{7, 0});
    emit("cut-record-header", {cut_header.bytes});

    // Item data cut at the end of volume 1, carried after volume 2's object.
    File d1, d2;
    d1.volume_header(1, 2, 1).object(1).item(6, "BAD1", "n").object(2).item(0, ".k").item(40, "Qz", "x");
    d1.cut(d1.size() - 10);
    d2.volume_header(2, 2, 0).object(1).raw(Bytes(10, ser::DATA)).pad_to_even().item(3, "MNOP", "nm");
    emit("two-volumes-data-cut", {d1.bytes, d2.bytes});
    emit("two-volumes-ctrl-c", {d1.bytes, d2.bytes}, {0, 0, 3});
    emit("two-volumes-no-keyboard", {d1.bytes, d2.bytes}, {0});
    emit("two-volumes-fail-open-2", {d1.bytes, d2.bytes}, {}, 26, 2);
    emit("two-volumes-fail-measure-2", {d1.bytes, d2.bytes}, {}, 27, 5);
    emit("two-volumes-wrong-second", {d1.bytes, d1.bytes});

    // A body cut at the end of volume 1, volume 2 ending on a record boundary.
    File b1, b2, b3;
    b1.volume_header(1, 1, 1).object(3).item(0, "R1").item(2, "TAGX", std::string(60, 'n'));
    b1.cut(b1.size() - 40);
    b2.volume_header(2, 1, 2).object(2).raw(Bytes(37, ser::DATA)).pad_to_even().item(4, "abcdefg", "nm");
    b3.volume_header(3, 1, 0).object(1).item(1, "Z9Z9", "last");
    emit("three-volumes", {b1.bytes, b2.bytes, b3.bytes});
    emit("three-volumes-fail-commit-3", {b1.bytes, b2.bytes, b3.bytes}, {}, 59, 30);

    // An item cut by the end of volume 1, its tag mended with the bytes
    // there; the same with its flush failing, and with one byte too few on
    // volume 1 for the moved text.
    const std::vector<Bytes> cut_item = sets::cut_item_set("WXYZ_tnnnnnnnnnnnn_", 19).volumes;
    emit("two-volumes-cut-item", cut_item);
    emit("two-volumes-cut-item-fail-commit", cut_item, {}, 21, 5);
    emit("two-volumes-cut-item-no-room", sets::cut_item_set("WXYZ_tnnnnnnnnnnnn_", 18).volumes);

    // Carried bytes that themselves run past volume 2 into volume 3, and a
    // fourth volume that should never be asked for.
    File c1, c2, c3, c4;
    c1.volume_header(1, 1, 1).object(1).item(300, "CARY", "n");
    c1.cut(c1.size() - 250);
    c2.volume_header(2, 1, 1).object(1).raw(Bytes(100, ser::DATA));
    c3.volume_header(3, 1, 0).object(1).raw(Bytes(150, ser::DATA)).item(0, "END.", "z");
    c4.volume_header(4, 1, 0);
    emit("carried-across-three", {c1.bytes, c2.bytes, c3.bytes, c4.bytes});
    emit("carried-across-three-cut-read", {c1.bytes, c2.bytes, c3.bytes, c4.bytes}, {}, 0, 0, 20);

    // A continued last volume: the next open finds no more volumes.
    File lone;
    lone.volume_header(1, 1, 1).object(1).item(20, "LONE", "n").cut(lone.size() - 4);
    emit("continued-without-next", {lone.bytes}, {'x'});

    std::printf("%d seed inputs written to %s\n", written, directory.c_str());
    return 0;
}
