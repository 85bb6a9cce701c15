// The FAT file system inside an image as a hostile witness: long names of
// any shape, FAT entries near the top of the cluster range, directories
// cross-linked into each other, names that hold control characters, deep
// trees and odd geometries. Each image is built here, judged by fsck.fat -n
// or mtools where they can judge it, and given to the real plomek-set: a
// sound image is walked and repaired as the plain file is, a damaged one
// refused with its line before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "support/fat_image.h"
#include "support/run_tool.h"
#include "support/tool_image.h"
#include "support/volume_sets.h"

using ser::Bytes;
using ser::File;

namespace {

// One volume with one repair to make, over several clusters of 512 bytes.
Bytes serial_volume()
{
    File f;
    f.volume_header(1, 1).object(3).item(700, ".", "first").item(20, "LEDGR", "ledger").item(900, ".", "last");
    return f.bytes;
}

struct Plain {
    std::string out;      // plomek-set's repair
    std::string verbose;  // plomek-set -nv
    int status;
    Bytes after;
    std::string path;
};

// What plomek-set makes of the volume as a plain file: what every sound
// image is held against.
const Plain& plain()
{
    static const Plain p = [] {
        tool::TempDir dir;
        Plain r;
        r.path = dir.file("DATA.SER");
        tool::write_file(r.path, serial_volume());
        r.verbose = tool::run_set({"-nv", r.path}).out;
        tool::Result run = tool::run_set({r.path});
        r.out = run.out;
        r.status = run.status;
        r.after = tool::read_file(r.path);
        return r;
    }();
    return p;
}

Bytes mcopy_out(const std::string& image, const std::string& inside)
{
    tool::TempDir tmp;
    img::must_run({"mcopy", "-i", image, "::" + inside, tmp.file("out")});
    return tool::read_file(tmp.file("out"));
}

// The verbose line that names the volume, as the tool prints it.
std::string volume_line(const std::string& image, const std::string& inside)
{
    return "   Volume 1 (" + image + ":" + inside + "), item record at offset ";
}

// The plain file's report as a run inside an image gives it: the file
// chosen is named first.
std::string inside_out(const std::string& image, const std::string& inside)
{
    return "Starting with Volume 1 of file " + image + ":" + inside + "\n" + plain().out;
}

// A sound image: -nv names the file as inside, the repair is the plain
// file's, and mtools reads back the repaired file.
void expect_repaired(const std::string& image, const std::string& inside)
{
    tool::Result check = tool::run_set({"-nv", image});
    EXPECT_NE(check.out.find(volume_line(image, inside)), std::string::npos) << check.out;
    EXPECT_EQ(check.status, 4) << check.out;
    tool::Result r = tool::run_set({image});
    EXPECT_EQ(r.out, inside_out(image, inside));
    EXPECT_EQ(r.status, plain().status);
    EXPECT_EQ(mcopy_out(image, inside), plain().after);
}

// A damaged image: one line saying what is wrong, status 8, not a byte
// written, under --check too.
void expect_refused(const std::string& image, const std::string& fault)
{
    tool::TempDir dir;
    img::copy_sparse(image, dir.file("before"));
    for (const char* option : {"--check", ""}) {
        SCOPED_TRACE(option);
        tool::Result r = tool::run_set(*option ? std::vector<std::string>{option, image} : std::vector<std::string>{image});
        EXPECT_EQ(r.out, " Error: Image " + image + " is damaged: " + fault + "; nothing was written.\n");
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(img::differing_offsets(dir.file("before"), image, 10), std::vector<uint64_t>{}) << image << " was changed";
    }
}

// The image's bytes at path, its runs of zeros left as holes: a FAT32 of
// 65,600 clusters then costs what its few clusters in use cost.
void write_sparse(const std::string& path, const Bytes& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, off_t(bytes.size())), 0);
    const size_t block = 4096;
    static const uint8_t zeros[block] = {};
    for (size_t at = 0; at < bytes.size(); at += block) {
        size_t n = std::min(block, bytes.size() - at);
        bool data = std::memcmp(bytes.data() + at, zeros, n) != 0;
        ASSERT_TRUE(!data || pwrite(fd, bytes.data() + at, n, off_t(at)) == ssize_t(n)) << path;
    }
    close(fd);
}

std::string written(const tool::TempDir& dir, const fat::Image& fs, const std::string& name = "disk.img")
{
    std::string path = dir.file(name);
    write_sparse(path, fs.bytes);
    return path;
}

uint8_t checksum(const std::string& name11)
{
    uint8_t sum = 0;
    for (char c : name11)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(c));
    return sum;
}

// A long-name entry whose first byte is first, holding 13 UTF-16 units.
Bytes long_entry(uint8_t first, uint8_t sum, const std::u16string& units)
{
    static const int AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Bytes e(32, 0);
    e[0] = first;
    e[11] = 0x0F;
    e[13] = sum;
    for (int i = 0; i < 13; i++)
        ser::put16(e, AT[i], size_t(i) < units.size() ? uint16_t(units[i]) : size_t(i) == units.size() ? 0 : 0xFFFF);
    return e;
}

// The long-name entries DOS writes for name, last part first.
std::vector<Bytes> long_entries(const std::u16string& name, uint8_t sum)
{
    std::vector<Bytes> out;
    size_t parts = (name.size() + 12) / 13;
    for (size_t p = parts; p-- > 0;)
        out.push_back(long_entry(uint8_t((p + 1) | (p + 1 == parts ? 0x40 : 0)), sum, name.substr(p * 13, 13)));
    return out;
}

// Entries written one after another into the directory at at.
void put_entries(fat::Image& fs, uint64_t at, const std::vector<Bytes>& entries)
{
    for (const Bytes& e : entries) {
        std::copy(e.begin(), e.end(), fs.bytes.begin() + at);
        at += 32;
    }
}

// A FAT12 floppy-sized file system whose root holds, at its start, the
// entries given and then DATA.SER's 8.3 entry, the file in clusters 10 on.
fat::Image root_with(const std::vector<Bytes>& before)
{
    fat::Image fs(12, 512, 1, 2000);
    Bytes volume = serial_volume();
    std::vector<uint32_t> cs;
    for (uint32_t c = 10; cs.size() * 512 < volume.size(); c++)
        cs.push_back(c);
    fs.add_file(fat::ROOT, "DATA.SER", volume, cs);
    Bytes data = Bytes(fs.bytes.begin() + fs.root_at, fs.bytes.begin() + fs.root_at + 32);
    std::vector<Bytes> all = before;
    all.push_back(data);
    put_entries(fs, fs.root_at, all);
    return fs;
}

const std::string DATA11 = "DATA    SER";

// ---------------------------------------------------------------------------
// Long names: any sequence number, order or count of parts is safe, and a
// broken long name leaves the 8.3 name in force.

TEST(ImageFat, LongNamesOfAnyShapeAreSafeAndABrokenOneLeavesTheShortName)
{
    const uint8_t sum = checksum(DATA11);
    const std::u16string ledger = u"Ledger.ser";
    std::u16string longest(255, u'L');
    longest.replace(251, 4, u".ser");
    struct Case {
        const char* what;
        std::vector<Bytes> entries;
        std::string inside;
    };
    auto then = [](std::vector<Bytes> a, const std::vector<Bytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Bytes> restarts;
    for (int i = 0; i < 50; i++)
        restarts.push_back(long_entry(0x41, sum, u"Ledger.ser"));
    std::vector<Bytes> nineteen = long_entries(longest, sum);
    nineteen.pop_back();  // part 1 never comes
    std::vector<Bytes> unmarked = long_entries(longest, sum);
    unmarked[0][0] = 20;  // not marked as the last part
    const std::vector<Case> cases = {
        {"a whole long name", long_entries(ledger, sum), "/Ledger.ser"},
        {"part 0 (20h) after a whole name", then(long_entries(ledger, sum), {long_entry(0x20, sum, u"xx")}),
         "/DATA.SER"},
        {"part 0 (80h) after a whole name", then(long_entries(ledger, sum), {long_entry(0x80, sum, u"xx")}),
         "/DATA.SER"},
        {"part 0 marked last", {long_entry(0x40, sum, u"xx")}, "/DATA.SER"},
        {"part 31 marked last", {long_entry(0x5F, sum, u"xx")}, "/DATA.SER"},
        {"part 21 marked last, then 20 to 1", then({long_entry(0x55, sum, u"x")}, unmarked), "/DATA.SER"},
        {"255 characters in 20 parts", long_entries(longest, sum), "/" + std::string(longest.begin(), longest.end())},
        {"a part missing", nineteen, "/DATA.SER"},
        {"parts out of order", {long_entry(0x42, sum, u"ser"), long_entry(0x02, sum, u"Ledger.")}, "/DATA.SER"},
        {"a part repeated", then(long_entries(u"Ledger.ser and more", sum), {long_entry(0x01, sum, u"again")}),
         "/DATA.SER"},
        {"another short name's checksum", long_entries(ledger, uint8_t(sum + 1)), "/DATA.SER"},
        {"fifty first parts: the last one stands", restarts, "/Ledger.ser"},
    };
    tool::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = written(dir, root_with(c.entries));
        expect_repaired(image, c.inside);
    }
}

// ---------------------------------------------------------------------------
// FAT entries read against the file system's own last cluster: on a FAT12 of
// 4,084 clusters and a FAT16 of 65,524, the values next below the bad mark
// are cluster numbers.

// The volume's clusters: the last ones of the file system.
std::vector<uint32_t> top_clusters(uint32_t last)
{
    return {last - 6, last - 5, last - 4, last};
}

TEST(ImageFat, LinksNearTheTopOfTheClusterRangeAreFollowed)
{
    tool::TempDir dir;
    for (auto [bits, clusters] : {std::pair{12, 4084u}, std::pair{16, 65524u}}) {
        SCOPED_TRACE(bits);
        const uint32_t last = clusters + 1;  // 0xFF5, 0xFFF5
        const Bytes volume = serial_volume();
        ASSERT_EQ((volume.size() + 511) / 512, 4u);
        {
            // Sound: the file's links are FF0h, FF1h and FF5h (FFF0h ...).
            fat::Image fs(bits, 512, 1, clusters);
            fs.add_file(fat::ROOT, "DATA.SER", volume, top_clusters(last));
            std::string image = written(dir, fs);
            ASSERT_EQ(img::fsck_complaints(image), "");
            expect_repaired(image, "/DATA.SER");
        }
        {
            // Damaged: another file's chain goes through cluster FF2h (FFF2h)
            // into the volume's second cluster.
            fat::Image fs(bits, 512, 1, clusters);
            fs.add_file(fat::ROOT, "OTHER.TXT", Bytes(1200, 'o'), {20, last - 3, 11});
            fs.add_file(fat::ROOT, "DATA.SER", volume, {10, 11, 12, 13});
            std::string image = written(dir, fs);
            EXPECT_NE(img::fsck_complaints(image), "");
            expect_refused(image, "cluster 11 of /DATA.SER also belongs to /OTHER.TXT");
        }
    }
}

// ---------------------------------------------------------------------------
// Damage that the examination names, each judged damaged by fsck.fat too.

// A FAT12 file system of 2000 clusters with the volume as /DATA.SER in
// clusters 10 on; its clusters come back in cs.
fat::Image with_volume(std::vector<uint32_t>* cs = nullptr)
{
    fat::Image fs(12, 512, 1, 2000);
    std::vector<uint32_t> used = fs.add_file(fat::ROOT, "DATA.SER", serial_volume(), {10, 11, 12, 13});
    if (cs != nullptr)
        *cs = used;
    return fs;
}

TEST(ImageFat, DamageToTheTreeIsRefusedWithItsLine)
{
    struct Case {
        const char* what;
        std::function<std::string(fat::Image&)> make;  // damages fs, returns the fault
    };
    const std::vector<Case> cases = {
        {"a link above the last cluster, below the bad mark",
         [](fat::Image& fs) {
             fs.set_fat(11, 0xFF0);
             return std::string("the cluster chain of /DATA.SER leaves the cluster range at cluster 11");
         }},
        {"a chain one cluster long for a file of four",
         [](fat::Image& fs) {
             fs.set_fat(10, fs.end_mark());
             return std::string("the cluster chain of /DATA.SER ends after 1 cluster, its size needs 4");
         }},
        {"40 levels of directories, each listed twice",
         [](fat::Image& fs) {
             std::vector<uint32_t> level = fs.cross_linked_levels(40);
             std::string deepest;
             for (int i = 0; i < 39; i++)
                 deepest += "/A";
             return "directories " + deepest + "/A and " + deepest + "/B share cluster " +
                    std::to_string(level.back());
         }},
        {"a directory listing its own parent",
         [](fat::Image& fs) {
             uint32_t sub = fs.add_dir(fat::ROOT, "SUB");
             uint32_t inner = fs.add_dir(sub, "INNER");
             fs.write_entry(inner, fat::Image::short_name("BACK"), 0x10, sub, 0, "");
             return "directories /SUB and /SUB/INNER/BACK share cluster " + std::to_string(sub);
         }},
        {"a directory whose chain loops",
         [](fat::Image& fs) {
             uint32_t sub = fs.add_dir(fat::ROOT, "SUB");
             uint32_t more = fs.take_cluster();
             fs.set_fat(sub, more);
             fs.set_fat(more, sub);
             return "the cluster chain of directory /SUB loops at cluster " + std::to_string(sub);
         }},
        {"a name listed twice",
         [](fat::Image& fs) {
             fs.add_file(fat::ROOT, "DATA.SER", Bytes(100, 'd'));
             return std::string("directory / lists DATA.SER twice");
         }},
    };
    tool::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fat::Image fs = with_volume();
        std::string fault = c.make(fs);
        std::string image = written(dir, fs);
        EXPECT_NE(img::fsck_complaints(image), "");
        expect_refused(image, fault);
    }
}

// Shapes fsck.fat refuses: a FAT16 of 65,525 clusters, a FAT32 root
// cluster whose top bits are set (only FAT entries have reserved bits).
TEST(ImageFat, ShapesOutsideTheFormatAreRefused)
{
    tool::TempDir dir;
    {
        fat::Image fs(16, 512, 1, 65525);
        fs.add_file(fat::ROOT, "DATA.SER", serial_volume());
        std::string image = written(dir, fs);
        EXPECT_NE(img::fsck_complaints(image), "");
        expect_refused(image, "the file system of the image has more clusters than FAT16 can number");
    }
    {
        fat::Image fs(32, 512, 1, 65600);
        fs.add_file(fat::ROOT, "DATA.SER", serial_volume());
        std::string image = written(dir, fs);
        ASSERT_EQ(img::fsck_complaints(image), "");
        expect_repaired(image, "/DATA.SER");
        for (uint32_t boot : {0u, 6u})  // the boot sector and its backup
            ser::put32(fs.bytes, boot * 512 + 44, fs.root_cluster | 0x10000000);
        image = written(dir, fs);
        EXPECT_NE(img::fsck_complaints(image), "");
        expect_refused(image, "the root directory of the image is outside its cluster range");
    }
}

// ---------------------------------------------------------------------------
// Sound shapes: no limit on depth or path length, and many other files
// whose chains loop cost the examination no more than their clusters.

TEST(ImageFat, DeepTreesAndLongPathsAreRead)
{
    fat::Image fs(12, 512, 1, 2000);
    uint32_t parent = fat::ROOT;
    std::string path;
    for (int level = 0; level < 70; level++) {
        std::string name = "Level " + std::to_string(level) + " " + std::string(90, 'd');
        parent = fs.add_dir(parent, "D" + std::to_string(level), name);
        path += "/" + name;
    }
    fs.add_file(parent, "DATA.SER", serial_volume());
    tool::TempDir dir;
    std::string image = written(dir, fs);
    ASSERT_GT(path.size(), 4096u);
    ASSERT_EQ(img::fsck_complaints(image), "");
    tool::Result check = tool::run_set({"-nv", image});
    EXPECT_NE(check.out.find(volume_line(image, path + "/DATA.SER")), std::string::npos) << check.out;
    EXPECT_EQ(check.status, 4);
    tool::Result r = tool::run_set({image});
    EXPECT_EQ(r.out, inside_out(image, path + "/DATA.SER"));
    EXPECT_EQ(r.status, plain().status);
    // --name that names a directory says so.
    std::string first = path.substr(0, path.find('/', 1));
    tool::Result named = tool::run_set({"--name", first, image});
    EXPECT_EQ(named.out, " Error: Image " + image + " holds no file " + first + ": it is a directory.\n");
    EXPECT_EQ(named.status, 8);
}

TEST(ImageFat, OtherFilesWhoseChainsLoopLeaveTheVolumeAlone)
{
    std::vector<uint32_t> cs;
    fat::Image fs = with_volume(&cs);
    // Twelve files in a directory, every chain running into one cluster
    // that links to itself.
    uint32_t sub = fs.add_dir(fat::ROOT, "MANY");
    uint32_t loop = fs.take_cluster();
    fs.set_fat(loop, loop);
    for (int i = 0; i < 12; i++)
        fs.write_entry(sub, fat::Image::short_name("F" + std::to_string(i) + ".TXT"), 0x20, loop, 4096, "");
    tool::TempDir dir;
    std::string image = written(dir, fs);
    EXPECT_NE(img::fsck_complaints(image), "");
    tool::Result r = tool::run_set({image});
    EXPECT_EQ(r.out, inside_out(image, "/DATA.SER"));
    EXPECT_EQ(r.status, plain().status);
    Bytes after = tool::read_file(image);
    EXPECT_EQ(fs.read(cs, serial_volume().size()), serial_volume());
    fat::Image repaired = fs;
    repaired.bytes = after;
    EXPECT_EQ(repaired.read(cs, plain().after.size()), plain().after);
}

// ---------------------------------------------------------------------------
// Names read inside an image: every byte below 20h, 7Fh, C1 controls,
// separators and invalid UTF-16 are shown as \xHH, so that one line stays
// one line whatever the image holds.

TEST(ImageFat, NamesAreEscapedWhereverTheyArePrinted)
{
    struct Name {
        std::u16string stored;  // the long name (empty: the 8.3 name alone)
        std::string name11;
        std::string shown;
    };
    const std::vector<Name> names = {
        {u"Line\nFinished successfully.ser", "LINEFI~1SER", "Line\\x0AFinished successfully.ser"},
        {u"cr\r\x1b[2Kdel\x7f.ser", "CRDEL~1 SER", "cr\\x0D\\x1B[2Kdel\\x7F.ser"},
        {u"csi\x9b" u"31m.ser", "CSI31M~1SER", "csi\\xC2\\x9B31m.ser"},
        {std::u16string(u"lone") + char16_t(0xD800) + u".ser", "LONE~1  SER", "lone\\xED\\xA0\\x80.ser"},
        {u"a/b\\c.ser", "ABC~1   SER", "a\\x2Fb\\x5Cc.ser"},
        {u"caf\u00e9 \U0001F600.ser", "CAF~1   SER", "caf\u00e9 \U0001F600.ser"},
        {u"", std::string("A\x01" "B     SER", 11), "A\\x01B.SER"},
        {u"", "\x8E" "BC     SER", "\\x8EBC.SER"},
    };
    fat::Image fs(12, 512, 1, 2000);
    const Bytes volume = serial_volume();
    std::string list;
    tool::TempDir dir;
    std::string image = dir.file("names.img");
    for (const Name& n : names) {
        if (!n.stored.empty())
            for (const Bytes& e : long_entries(n.stored, checksum(n.name11)))
                put_entries(fs, fs.next_entry(fat::ROOT), {e});
        std::vector<uint32_t> cs;
        for (size_t i = 0; i * 512 < volume.size(); i++)
            cs.push_back(fs.take_cluster());
        fs.chain(cs);
        for (size_t i = 0; i < cs.size(); i++)
            std::copy(volume.begin() + long(i * 512), volume.begin() + long(std::min(volume.size(), i * 512 + 512)),
                      fs.bytes.begin() + long(fs.cluster_at(cs[i])));
        fs.write_entry(fat::ROOT, Bytes(n.name11.begin(), n.name11.end()), 0x20, cs[0], uint32_t(volume.size()), "");
        list += (list.empty() ? "" : ", ") + image + ":/" + n.shown;
    }
    tool::write_file(image, fs.bytes);
    tool::Result several = tool::run_set({"-v", image});
    EXPECT_EQ(several.out, " Error: Image " + image + " holds several .SER files: " + list +
                               "; name one with --name, as in --name /" + names[0].shown + ".\n");
    EXPECT_EQ(several.status, 8);
    // The escaped name is the name: --name takes it, and the lines that
    // name the volume hold it, each still one line.
    for (const Name& n : names) {
        SCOPED_TRACE(n.shown);
        tool::Result r = tool::run_set({"-nv", "--name", "/" + n.shown, image});
        EXPECT_EQ(sets::lines_of(r.out).size(), sets::lines_of(plain().verbose).size() + 1) << r.out;
        EXPECT_NE(r.out.find(volume_line(image, "/" + n.shown)), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 4);
    }
}

// ---------------------------------------------------------------------------
// DOS 1.x floppies: no parameter block; the media byte at the head of each
// FAT and the disk's size tell the geometry. mtools reads them too.

TEST(ImageFat, FloppiesWithoutAParameterBlockAreRead)
{
    const Bytes volume = serial_volume();
    tool::TempDir dir;
    for (const char* size : {"160", "180", "320", "360"}) {
        SCOPED_TRACE(size);
        std::string image = dir.file(std::string("dos1-") + size + ".img");
        img::must_run({"mformat", "-C", "-f", size, "-i", image, "::"});
        tool::write_file(dir.file("in"), volume);
        img::must_run({"mcopy", "-i", image, dir.file("in"), "::/DATA.SER"});
        tool::write_file(dir.file("other"), Bytes(3000, 'o'));
        img::must_run({"mcopy", "-i", image, dir.file("other"), "::/OTHER.TXT"});
        // The boot sector as DOS 1.x wrote it: a jump, then code where the
        // parameter block would be.
        Bytes boot = img::read_at(image, 0, 512);
        std::fill(boot.begin() + 3, boot.begin() + 62, 0x90);
        boot[510] = boot[511] = 0;
        img::write_at(image, 0, boot);
        expect_repaired(image, "/DATA.SER");
        EXPECT_EQ(mcopy_out(image, "/OTHER.TXT"), Bytes(3000, 'o'));
    }
}

// ---------------------------------------------------------------------------
// The damage generator: random FAT entries (links into the volume, to the
// highest clusters, free, reserved, bad, out of range and end values),
// directory entries' first clusters and long-name bytes, on FAT12 (also at
// 4,084 clusters), FAT16 and FAT32, alone or as partition 2 of a disk, a
// fixed set of seeds each. fsck.fat -n and mtools judge: an image fsck.fat
// calls clean is never refused, a refused image is not written, and every
// other file (the other partition's too) reads back as it did.

struct Tree {
    fat::Image fs;
    std::vector<uint32_t> data;          // the volume's clusters
    std::vector<uint64_t> firsts;        // places of the entries' first-cluster fields
    std::vector<uint64_t> long_bytes;    // places of long-name entries' bytes
    std::vector<uint32_t> used;          // every cluster in use
    std::vector<std::string> others;     // the other files, as mtools names them
};

Tree tree(int bits, uint32_t clusters)
{
    Tree t{fat::Image(bits, 512, 1, clusters), {}, {}, {}, {}, {}};
    const uint32_t last = clusters + 1;
    fat::Image& fs = t.fs;
    // The volume out of order and up at the top of the range, where FAT12's
    // and FAT16's values next below the bad mark are links.
    uint32_t sub = fs.add_dir(fat::ROOT, "SUB", "Sub directory");
    std::vector<uint32_t> note = fs.add_file(sub, "NOTE.TXT", Bytes(900, 'n'), {30, 31}, "A note.txt");
    t.data = fs.add_file(fat::ROOT, "DATA.SER", serial_volume(), {last - 1, 9, last - 4, 7});
    std::vector<uint32_t> other = fs.add_file(fat::ROOT, "OTHER.TXT", Bytes(1700, 'o'), {last - 3, 20, last, 21});
    t.others = {"/OTHER.TXT", "/Sub directory/A note.txt"};
    t.used = t.data;
    t.used.insert(t.used.end(), other.begin(), other.end());
    t.used.insert(t.used.end(), note.begin(), note.end());
    t.used.push_back(sub);
    if (bits == 32)
        t.used.push_back(fs.root_cluster);
    for (uint32_t dir : {fat::ROOT, sub})
        for (uint32_t k = 0; k < 8; k++) {
            uint64_t at = fs.entry_at(dir, k);
            if (fs.bytes[at] == 0 || fs.bytes[at] == '.')
                continue;
            if (fs.bytes[at + 11] == 0x0F) {
                for (uint64_t b = 0; b < 32; b++)
                    t.long_bytes.push_back(at + b);
            } else {
                t.firsts.push_back(at + 26);
            }
        }
    return t;
}

// Writes bytes at byte at of path, leaving its blocks of zeros as holes,
// and keeps what the file holds elsewhere.
void place_sparse(const std::string& path, uint64_t at, const Bytes& bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    const size_t block = 4096;
    static const uint8_t zeros[block] = {};
    for (size_t from = 0; from < bytes.size(); from += block) {
        size_t n = std::min(block, bytes.size() - from);
        bool data = std::memcmp(bytes.data() + from, zeros, n) != 0;
        ASSERT_TRUE(!data || pwrite(fd, bytes.data() + from, n, off_t(at + from)) == ssize_t(n)) << path;
    }
    close(fd);
}

// A disk whose MBR holds a FAT12 of its own in partition 1 (sectors 64 on,
// KEEP.TXT in it) and room for a file system of fs_bytes as partition 2 of
// type, which starts at the byte it returns.
uint64_t partitioned_disk(const tool::TempDir& dir, const std::string& disk, uint64_t fs_bytes, uint8_t type)
{
    const uint32_t first = 64, kept = 2048;
    uint32_t sectors = uint32_t((fs_bytes + 511) / 512);
    img::write_mbr_image(disk, uint64_t(first + kept + sectors) * 512,
                         {{0x01, first, kept}, {type, first + kept, sectors}});
    img::must_run({"mkfs.fat", "--offset", std::to_string(first), disk, std::to_string(kept / 2)});
    tool::write_file(dir.file("keep"), Bytes(2500, 'k'));
    img::must_run({"mcopy", "-i", disk + "@@" + std::to_string(first * 512), dir.file("keep"), "::/KEEP.TXT"});
    return uint64_t(first + kept) * 512;
}

TEST(ImageFat, RandomDamageIsJudgedByTheFatTools)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    tool::TempDir dir;
    int refused = 0, repaired = 0, clean = 0;
    for (auto [bits, clusters, seeds] : {std::tuple{12, 2000u, 12}, std::tuple{12, 4084u, 12},
                                         std::tuple{16, 4200u, 10}, std::tuple{32, 65600u, 6}}) {
        const Tree t = tree(bits, clusters);
        const uint32_t last = clusters + 1;
        const uint32_t top = t.fs.end_mark();
        std::string image = dir.file("random.img");
        uint64_t seed = 0x5EED0000u + clusters;
        auto next = [&](uint64_t bound) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % bound;
        };
        auto value = [&]() -> uint32_t {
            switch (next(8)) {
            case 0: return t.data[next(t.data.size())];  // into the volume
            case 1: return last - uint32_t(next(6));     // the highest clusters
            case 2: return uint32_t(next(2));            // free, reserved
            case 3: return top - 8;                      // bad
            case 4: return top - uint32_t(next(8));      // end of chain
            case 5: return last + 1 + uint32_t(next(top - 9 - last));  // out of range
            case 6: return t.used[next(t.used.size())];
            default: return uint32_t(next(top + 1));
            }
        };
        for (int round = 0; round < seeds; round++) {
            fat::Image fs = t.fs;
            std::string what;
            for (uint64_t n = 1 + next(3); n > 0; n--) {
                uint64_t kind = next(4);
                if (kind <= 1) {
                    uint32_t c = kind == 0 ? t.used[next(t.used.size())] : 2 + uint32_t(next(clusters));
                    uint32_t v = value();
                    fs.set_fat(c, v, next(4) == 0 ? int(next(fs.fats)) : -1);
                    what += "FAT[" + std::to_string(c) + "]=" + std::to_string(v) + " ";
                } else if (kind == 2) {
                    uint64_t at = t.firsts[next(t.firsts.size())];
                    uint32_t v = value();
                    ser::put16(fs.bytes, at, uint16_t(v));
                    if (bits == 32)
                        ser::put16(fs.bytes, at - 6, uint16_t(v >> 16));
                    what += "first@" + std::to_string(at) + "=" + std::to_string(v) + " ";
                } else {
                    uint64_t at = t.long_bytes[next(t.long_bytes.size())];
                    fs.bytes[at] = uint8_t(next(256));
                    what += "byte@" + std::to_string(at) + "=" + std::to_string(fs.bytes[at]) + " ";
                }
            }
            // Every other round, the file system is partition 2 of a disk
            // whose partition 1 holds a file of its own.
            bool partitioned = round % 2 == 1;
            SCOPED_TRACE("FAT" + std::to_string(bits) + " of " + std::to_string(clusters) + " clusters" +
                         (partitioned ? ", partition 2" : "") + ": " + what);
            write_sparse(image, fs.bytes);
            bool sound = img::fsck_complaints(image).empty();
            std::string disk = image;
            std::vector<std::pair<std::string, std::string>> files;  // mtools' image, the file
            for (const std::string& other : t.others)
                files.push_back({image, other});
            if (partitioned) {
                disk = dir.file("disk.img");
                uint8_t type = bits == 12 ? 0x01 : bits == 16 ? 0x06 : 0x0C;
                uint64_t at = partitioned_disk(dir, disk, fs.bytes.size(), type);
                place_sparse(disk, at, fs.bytes);
                files.clear();
                for (const std::string& other : t.others)
                    files.push_back({disk + "@@" + std::to_string(at), other});
                files.push_back({disk + "@@" + std::to_string(64 * 512), "/KEEP.TXT"});
            }
            std::vector<std::pair<std::pair<std::string, std::string>, Bytes>> readable;
            for (const auto& f : files) {
                tool::Result r = tool::run_command({"mcopy", "-n", "-i", f.first, "::" + f.second, dir.file("out")});
                if (r.status == 0)
                    readable.push_back({f, tool::read_file(dir.file("out"))});
            }
            img::copy_sparse(disk, dir.file("before.img"));
            tool::Result r = tool::run_set({disk});
            clean += sound;
            refused += r.status == 8;
            repaired += (r.status & 1) != 0;
            EXPECT_FALSE(sound && r.status == 8) << "a clean image was refused:\n" << r.out;
            EXPECT_TRUE(r.status != 8 || img::differing_offsets(dir.file("before.img"), disk, 1).empty())
                << "a refused image was written:\n" << r.out;
            for (const auto& [file, bytes] : readable)
                EXPECT_EQ(mcopy_out(file.first, file.second), bytes) << file.second << " changed:\n" << r.out;
        }
    }
    // Every road was taken.
    EXPECT_GE(clean, 3);
    EXPECT_GE(refused, 10);
    EXPECT_GE(repaired, 3);
}

}  // namespace
