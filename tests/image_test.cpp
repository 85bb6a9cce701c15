// plomek-set over volumes held inside disk images: images made and filled by
// the real FAT tools, the file inside read back by mcopy and by the tests'
// own FAT reader, judged by fsck.fat, and every changed byte of an image
// traced back to the file's clusters. What the tool makes of an image must
// be what it makes of the same volumes as plain files.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

#include "support/tool_image.h"
#include "support/run_tool.h"
#include "support/volume_sets.h"

using ser::Bytes;
using ser::File;

namespace {

// An item record that starts lead bytes before boundary (its body 4 bytes
// later), so that a repair writes across it: a filler item takes the file up
// to there.
void defect_across(File& f, size_t boundary, std::string_view tag, std::string_view name, size_t lead = 10)
{
    const size_t filler_record = 20;  // header and a body of 16 bytes
    size_t start = boundary - lead;
    if (f.size() + filler_record > start)
        throw std::logic_error("no room before the boundary");
    f.item(static_cast<uint32_t>(start - f.size() - filler_record), ".", "f");
    f.item(0, tag, name);
}

// Two volumes whose repairs cross every cluster size from 512 bytes to
// 16 KiB, in whatever clusters the file lies; item data cut by the end of
// volume 1 goes on on volume 2, which has repairs across 512, 2048 and 4096.
std::vector<Bytes> image_set()
{
    File v1, v2;
    v1.volume_header(1, 2, 1).object(12);
    for (size_t boundary = 512; boundary <= 16384; boundary *= 2)
        defect_across(v1, boundary, "LEDGR", "ledger");
    v1.object(2).item(0, ".k").item(100, "Qz", "x");
    v1.cut(v1.size() - 40);
    v2.volume_header(2, 2, 0).object(4).raw(Bytes(40, ser::DATA));
    defect_across(v2, 512, "NOTES", "memo-2027");
    defect_across(v2, 2048, "ab", "draft");
    defect_across(v2, 4096, "TAGX", "name-2027");
    return {v1.bytes, v2.bytes};
}

// ---------------------------------------------------------------------------
// The same volumes as plain files: what every image run is held against.

struct PlainRun {
    std::string out;
    int status;
    std::vector<Bytes> after;
    std::vector<std::string> paths;
};

PlainRun run_plain(const std::vector<Bytes>& volumes, const std::vector<std::string>& options)
{
    tool::TempDir dir;
    PlainRun r;
    for (size_t k = 0; k < volumes.size(); k++) {
        r.paths.push_back(dir.file("plain" + std::to_string(k + 1) + ".SER"));
        tool::write_file(r.paths.back(), volumes[k]);
    }
    std::vector<std::string> args = options;
    args.insert(args.end(), r.paths.begin(), r.paths.end());
    tool::Result run = tool::run_set(args);
    r.out = run.out;
    r.status = run.status;
    for (const std::string& p : r.paths)
        r.after.push_back(tool::read_file(p));
    return r;
}

// ---------------------------------------------------------------------------
// A volume inside an image, and how images are made.

struct Volume {
    std::string image;
    uint64_t base = 0;   // byte offset of the FAT volume in the image
    int partition = 0;   // 0: the image is one FAT volume
    std::string inside;  // the file's path as stored

    // The name the tool gives it in every line.
    std::string name() const
    {
        return image + ":" + (partition ? std::to_string(partition) + ":" : "") + inside;
    }
    img::Fat fat() const { return img::read_fat(image, base); }
    img::Entry entry() const { return img::find_entry(fat(), inside); }
    std::string mtools() const { return img::mtools_image(image, base); }
};

void mcopy_in(const Volume& v, const Bytes& bytes, const std::string& path)
{
    tool::TempDir tmp;
    tool::write_file(tmp.file("in"), bytes);
    img::must_run({"mcopy", "-i", v.mtools(), tmp.file("in"), "::" + path});
}

Bytes mcopy_out(const Volume& v, const std::string& path)
{
    tool::TempDir tmp;
    img::must_run({"mcopy", "-i", v.mtools(), "::" + path, tmp.file("out")});
    return tool::read_file(tmp.file("out"));
}

// Makes the directories on the way to path, one by one.
void make_directories(const Volume& v, const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        img::must_run({"mmd", "-i", v.mtools(), "::" + path.substr(0, slash)});
}

// Puts bytes at v.inside. Fragmented: four files of one cluster each are
// copied first and the first and third deleted, so that the file's first
// clusters do not follow on; the deleted ones are named .SER, which must
// not make them candidates.
void place(const Volume& v, const Bytes& bytes, bool fragmented)
{
    make_directories(v, v.inside);
    if (fragmented) {
        Bytes cluster(v.fat().cluster_size, 0xF1);
        for (const char* name : {"/FILL1.SER", "/FILL2.BIN", "/FILL3.SER", "/FILL4.BIN"})
            mcopy_in(v, cluster, name);
        img::must_run({"mdel", "-i", v.mtools(), "::/FILL1.SER", "::/FILL3.SER"});
        img::Fat fat = v.fat();
        if (fat.bits == 32) {
            // mtools takes FAT32's next-free hint and would go on after the
            // fillers: "unknown" makes it look from the start, as it may.
            Bytes sector = img::read_at(v.image, fat.base + 48, 2);
            uint64_t info = fat.base + uint64_t(sector.at(0) | sector.at(1) << 8) * fat.sector_size;
            img::write_at(v.image, info + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        }
    }
    mcopy_in(v, bytes, v.inside);
}

struct Kind {
    const char* name;
    // Formats the image at path; an MBR image gets its partitions first.
    std::function<void(const std::string&)> format;
    uint64_t base;
    int partition;
    const char* inside;
    bool fragmented;
};

void PrintTo(const Kind& k, std::ostream* os)
{
    *os << k.name;
}

constexpr uint32_t BEYOND_4GIB = 8400000;  // a partition's first sector, 4.0 GiB on

std::vector<Kind> kinds()
{
    using img::must_run;
    return {
        {"Floppy160K", [](const std::string& p) { must_run({"mformat", "-C", "-f", "160", "-i", p, "::"}); }, 0, 0,
         "/DATA.SER", false},
        {"Floppy1440K", [](const std::string& p) { must_run({"mkfs.fat", "-C", p, "1440"}); }, 0, 0, "/DATA.SER",
         true},
        {"Floppy1440KSectors1024",
         [](const std::string& p) { must_run({"mformat", "-C", "-f", "1440", "-S", "3", "-i", p, "::"}); }, 0, 0,
         "/DATA.SER", true},
        {"Floppy2880K", [](const std::string& p) { must_run({"mformat", "-C", "-f", "2880", "-i", p, "::"}); }, 0,
         0, "/SERIAL/Ledger Volume.ser", false},
        {"Dmf1680K",
         [](const std::string& p) {
             must_run({"mformat", "-C", "-t", "80", "-h", "2", "-s", "21", "-c", "4", "-r", "1", "-i", p, "::"});
         },
         0, 0, "/DATA.SER", true},
        {"Fat12Sectors4096", [](const std::string& p) { must_run({"mkfs.fat", "-S", "4096", "-s", "1", "-C", p, "4096"}); }, 0,
         0, "/DATA.SER", true},
        {"Fat16", [](const std::string& p) { must_run({"mkfs.fat", "-F", "16", "-C", p, "16384"}); }, 0, 0,
         "/A/B/DATA.SER", true},
        {"Fat16Sectors2048",
         [](const std::string& p) { must_run({"mkfs.fat", "-F", "16", "-S", "2048", "-s", "1", "-C", p, "12000"}); },
         0, 0, "/DATA.SER", true},
        {"Fat32", [](const std::string& p) { must_run({"mkfs.fat", "-F", "32", "-s", "1", "-C", p, "34000"}); }, 0,
         0, "/Serial Files/Volume of the set.ser", true},
        {"Fat32Sectors4096",
         [](const std::string& p) {
             must_run({"mkfs.fat", "-F", "32", "-S", "4096", "-s", "1", "-C", p, "270000"});
         },
         0, 0, "/DATA.SER", true},
        // Partition 1 is FAT16 with no .SER file; the file is in partition 2.
        {"MbrTwoPartitions",
         [](const std::string& p) {
             img::write_mbr_image(p, (34816 + 68000) * 512ull, {{0x06, 2048, 32768}, {0x0C, 34816, 68000}});
             must_run({"mkfs.fat", "-F", "16", "--offset", "2048", p, "16384"});
             must_run({"mkfs.fat", "-F", "32", "-s", "1", "--offset", "34816", p, "34000"});
             img::must_run({"mcopy", "-i", p + "@@" + std::to_string(2048 * 512), "/dev/null", "::/README.TXT"});
         },
         34816 * 512ull, 2, "/LEDGERS/DATA.SER", true},
        // A sparse image of more than 4 GiB: every offset in the file's
        // clusters needs more than 32 bits.
        {"MbrBeyond4GiB",
         [](const std::string& p) {
             img::write_mbr_image(p, (BEYOND_4GIB + 68000) * 512ull, {{0x0C, BEYOND_4GIB, 68000}});
             must_run({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(BEYOND_4GIB), p, "34000"});
         },
         BEYOND_4GIB * 512ull, 1, "/DATA.SER", true},
    };
}

// Images of one kind, volume k of volumes in the k-th.
std::vector<Volume> make_images(const tool::TempDir& dir, const Kind& kind, const std::vector<Bytes>& volumes)
{
    std::vector<Volume> out;
    for (size_t k = 0; k < volumes.size(); k++) {
        Volume v{dir.file("disk" + std::to_string(k + 1) + ".img"), kind.base, kind.partition, kind.inside};
        kind.format(v.image);
        place(v, volumes[k], kind.fragmented);
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> images_of(const std::vector<Volume>& volumes)
{
    std::vector<std::string> out;
    for (const Volume& v : volumes)
        out.push_back(v.image);
    return out;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Copies of the images as they are now, to hold them against later.
struct Originals {
    tool::TempDir dir;
    std::vector<std::string> copies;

    explicit Originals(const std::vector<std::string>& images)
    {
        for (size_t k = 0; k < images.size(); k++) {
            copies.push_back(dir.file("original" + std::to_string(k + 1)));
            img::copy_sparse(images[k], copies.back());
        }
    }

    void expect_unchanged(const std::vector<std::string>& images) const
    {
        for (size_t k = 0; k < images.size(); k++)
            EXPECT_EQ(img::differing_offsets(copies[k], images[k], 10), std::vector<uint64_t>{})
                << images[k] << " was changed";
    }
};

// The line before the walk when volume 1 is inside an image.
std::string starting_with(const Volume& v)
{
    return "Starting with Volume 1 of file " + v.name() + "\n";
}

// The plain run's output with each plain path named as the image's volume,
// after the line that names the file chosen in the first image, and, in a
// --verbose line, the record's offset in the image after its offset in the
// file.
std::string as_image_output(const std::string& plain_out, const PlainRun& plain, const std::vector<Volume>& volumes)
{
    std::string out = starting_with(volumes.at(0));
    for (std::string line : sets::lines_of(plain_out)) {
        for (size_t k = 0; k < volumes.size(); k++) {
            // Built in steps: GCC 12 at -O3 misreads `"(" + std::string` as an
            // overlapping copy (-Wrestrict).
            std::string plain_detail = "(", image_detail = "(";
            plain_detail += plain.paths[k] + ")";
            image_detail += volumes[k].name() + ")";
            line = sets::replace_all(line, plain_detail, image_detail);
            line = sets::replace_all(line, plain.paths[k], volumes[k].name());
        }
        const std::string at = "), item record at offset ";
        size_t where = line.find(at);
        if (line.rfind("   Volume ", 0) == 0 && where != std::string::npos) {
            size_t k = std::stoul(line.substr(10)) - 1;
            size_t digits = where + at.size();
            size_t end = line.find(':', digits);
            uint64_t offset = std::stoull(line.substr(digits, end - digits));
            uint64_t in_image = img::byte_places(volumes.at(k).fat(), volumes[k].entry()).at(offset);
            line.insert(end, " (image offset " + std::to_string(in_image) + ")");
        }
        out += line;
    }
    return out;
}

// The file offsets at which before and after differ.
std::set<uint64_t> changed_offsets(const Bytes& before, const Bytes& after)
{
    std::set<uint64_t> out;
    for (size_t i = 0; i < std::min(before.size(), after.size()); i++)
        if (before[i] != after[i])
            out.insert(i);
    return out;
}

// Every changed byte of the image traced back through the file's chain, as
// the tests' own reader reads it: the offsets in the file it falls on.
std::set<uint64_t> changed_file_offsets(const std::string& original, const Volume& v)
{
    std::vector<uint64_t> places = img::byte_places(v.fat(), v.entry());
    std::map<uint64_t, uint64_t> file_offset_of;
    for (size_t i = 0; i < places.size(); i++)
        file_offset_of[places[i]] = i;
    std::set<uint64_t> out;
    for (uint64_t at : img::differing_offsets(original, v.image)) {
        auto found = file_offset_of.find(at);
        if (found == file_offset_of.end())
            ADD_FAILURE() << v.image << ": byte " << at << " changed outside the file's bytes";
        else
            out.insert(found->second);
    }
    return out;
}

class ImageKinds : public testing::TestWithParam<Kind> {};

TEST_P(ImageKinds, AreCheckedAndRepairedAsPlainFilesAndOnlyTheFilesBytesChange)
{
    const Kind& kind = GetParam();
    const std::vector<Bytes> volumes = image_set();
    PlainRun plain_check = run_plain(volumes, {"-nv"});
    PlainRun plain = run_plain(volumes, {});
    ASSERT_EQ(plain.status, 1) << plain.out;

    tool::TempDir dir;
    std::vector<Volume> vs = make_images(dir, kind, volumes);
    for (const Volume& v : vs) {
        ASSERT_EQ(img::contents(v.fat(), v.entry()), mcopy_out(v, v.inside)) << "the tests' reader is wrong";
        if (kind.fragmented) {
            std::vector<uint32_t> c = img::chain(v.fat(), v.entry().first_cluster);
            ASSERT_TRUE(c.size() > 1 && c[1] != c[0] + 1 && (c.size() == 2 || c[2] != c[1] + 1)) << "not fragmented: " << testing::PrintToString(c);
        }
    }
    std::vector<std::string> images = images_of(vs);
    Originals originals(images);

    tool::Result check = tool::run_set(with({"-nv"}, images));
    EXPECT_EQ(check.out, as_image_output(plain_check.out, plain_check, vs));
    EXPECT_EQ(check.status, plain_check.status);
    originals.expect_unchanged(images);

    tool::Result repair = tool::run_set(images);
    EXPECT_EQ(repair.out, as_image_output(plain.out, plain, vs));
    EXPECT_EQ(repair.err, "");
    EXPECT_EQ(repair.status, plain.status);
    for (size_t k = 0; k < vs.size(); k++) {
        SCOPED_TRACE("volume " + std::to_string(k + 1));
        const Volume& v = vs[k];
        EXPECT_EQ(mcopy_out(v, v.inside), plain.after[k]);
        img::Fat fat = v.fat();
        EXPECT_EQ(img::fsck_complaints(v.image, v.base, v.base ? fat.volume_bytes : 0), "");
        EXPECT_EQ(changed_file_offsets(originals.copies[k], v), changed_offsets(volumes[k], plain.after[k]));
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageKinds, testing::ValuesIn(kinds()),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Damage: refused before the walk, every image of the set left as it was.

// Two 1.44 MB floppies: /DATA.SER in each; the second also holds a
// directory and a file copied after it, whose chains the damage can reach.
struct DamageFixture {
    tool::TempDir dir;
    std::vector<Volume> vs;

    DamageFixture()
    {
        std::vector<Bytes> volumes = image_set();
        for (size_t k = 0; k < volumes.size(); k++) {
            Volume v{dir.file("disk" + std::to_string(k + 1) + ".img"), 0, 0, "/DATA.SER"};
            img::must_run({"mkfs.fat", "-C", v.image, "1440"});
            place(v, volumes[k], true);
            img::must_run({"mmd", "-i", v.image, "::/SUB"});
            mcopy_in(v, Bytes(700, 0x70), "/OTHER.TXT");
            vs.push_back(v);
        }
    }
};

struct Damage {
    const char* what;
    // Patches the FAT of v, given the file's chain d, OTHER.TXT's o, SUB's
    // s and a free cluster f.
    std::function<void(const img::Fat&, const std::vector<uint32_t>& d, const std::vector<uint32_t>& o,
                       const std::vector<uint32_t>& s, uint32_t f)>
        patch;
};

std::vector<Damage> damages()
{
    using C = const std::vector<uint32_t>&;
    using img::set_fat_entry;
    return {
        {"a loop", [](const img::Fat& fat, C d, C, C, uint32_t) { set_fat_entry(fat, d[2], d[1]); }},
        {"a cluster past the last one",
         [](const img::Fat& fat, C d, C, C, uint32_t) { set_fat_entry(fat, d[1], fat.clusters + 2); }},
        {"reserved cluster 1", [](const img::Fat& fat, C d, C, C, uint32_t) { set_fat_entry(fat, d[1], 1); }},
        {"a bad cluster",
         [](const img::Fat& fat, C d, C, C, uint32_t) { set_fat_entry(fat, d[1], img::end_of_chain(fat) - 8); }},
        {"a free cluster", [](const img::Fat& fat, C d, C, C, uint32_t f) { set_fat_entry(fat, d[1], f); }},
        {"the chain cut short",
         [](const img::Fat& fat, C d, C, C, uint32_t) { set_fat_entry(fat, d[1], img::end_of_chain(fat)); }},
        {"the chain running on past the size",
         [](const img::Fat& fat, C d, C, C, uint32_t f) {
             set_fat_entry(fat, d.back(), f);
             set_fat_entry(fat, f, img::end_of_chain(fat));
         }},
        // Each copy alone holds a sound chain; they differ in its second cluster.
        {"FAT copies that disagree",
         [](const img::Fat& fat, C d, C, C, uint32_t f) {
             set_fat_entry(fat, d[0], f, {1});
             set_fat_entry(fat, f, d[2], {1});
         }},
        // The file's own chain is sound: another file's runs into it.
        {"a cluster shared with another file",
         [](const img::Fat& fat, C d, C o, C, uint32_t) { set_fat_entry(fat, o.back(), d[1]); }},
        {"a cluster shared with a directory",
         [](const img::Fat& fat, C d, C, C s, uint32_t) { set_fat_entry(fat, s.back(), d[2]); }},
    };
}

std::string damaged_prefix(const std::string& image)
{
    return " Error: Image " + image + " is damaged: ";
}

// out is exactly one damage line for each image, in that order.
void expect_damage_lines(const std::string& out, const std::vector<std::string>& images)
{
    std::vector<std::string> lines = sets::lines_of(out);
    ASSERT_EQ(lines.size(), images.size()) << out;
    for (size_t i = 0; i < images.size(); i++) {
        EXPECT_EQ(lines[i].rfind(damaged_prefix(images[i]), 0), 0u) << lines[i];
        const std::string suffix = "; nothing was written.\n";
        EXPECT_TRUE(lines[i].size() > damaged_prefix(images[i]).size() + suffix.size() &&
                    lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix) == 0)
            << lines[i];
    }
}

void damage(const Volume& v, const Damage& d)
{
    img::Fat fat = v.fat();
    std::vector<uint32_t> chain = img::chain(fat, v.entry().first_cluster);
    std::vector<uint32_t> other = img::chain(fat, img::find_entry(fat, "/OTHER.TXT").first_cluster);
    std::vector<uint32_t> sub = img::chain(fat, img::find_entry(fat, "/SUB").first_cluster);
    uint32_t free_cluster = fat.clusters - 10;
    ASSERT_EQ(img::fat_entry(fat, free_cluster), 0u);
    ASSERT_GE(chain.size(), 3u);
    d.patch(fat, chain, other, sub, free_cluster);
    // The damage is real: fsck.fat finds it too.
    EXPECT_NE(img::fsck_complaints(v.image), "");
}

TEST(Images, DamageIsRefusedBeforeAnythingIsWritten)
{
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.what);
        DamageFixture fx;
        // Only the second image is damaged; the first has repairs to make.
        damage(fx.vs[1], d);
        std::vector<std::string> images = images_of(fx.vs);
        Originals originals(images);
        for (const char* option : {"", "--check"}) {
            SCOPED_TRACE(option);
            tool::Result r = tool::run_set(*option ? with({option}, images) : images);
            expect_damage_lines(r.out, {images[1]});
            EXPECT_EQ(r.status, 8);
            originals.expect_unchanged(images);
        }
    }
}

TEST(Images, EveryDamagedImageIsNamed)
{
    DamageFixture fx;
    damage(fx.vs[0], damages()[0]);
    damage(fx.vs[1], damages()[5]);
    std::vector<std::string> images = images_of(fx.vs);
    Originals originals(images);
    tool::Result r = tool::run_set(images);
    expect_damage_lines(r.out, images);
    EXPECT_EQ(r.status, 8);
    originals.expect_unchanged(images);
}

// ---------------------------------------------------------------------------
// Which file of an image is the volume.

std::string several(const std::string& image, const std::vector<std::string>& candidates)
{
    std::string list;
    for (const std::string& c : candidates)
        list += (list.empty() ? "" : ", ") + image + ":" + c;
    return " Error: Image " + image + " holds several .SER files: " + list + "; name one with --name, as in --name " +
           candidates[0] + ".\n";
}

TEST(Images, SeveralSerFilesAreRefusedUntilOneIsNamed)
{
    const std::vector<Bytes> volumes = image_set();
    PlainRun plain = run_plain(volumes, {});
    tool::TempDir dir;
    // /DATA.SER is the volume; "/BACKUP/Old copy.ser" an unrepaired copy of it.
    std::vector<Volume> vs;
    for (size_t k = 0; k < volumes.size(); k++) {
        Volume v{dir.file("disk" + std::to_string(k + 1) + ".img"), 0, 0, "/DATA.SER"};
        img::must_run({"mformat", "-C", "-f", "1440", "-i", v.image, "::"});
        place(v, volumes[k], true);
        Volume copy = v;
        copy.inside = "/BACKUP/Old copy.ser";
        place(copy, volumes[k], false);
        vs.push_back(v);
    }
    std::vector<std::string> images = images_of(vs);
    std::string backup_short = "/BACKUP/" + img::find_entry(vs[0].fat(), "/BACKUP/Old copy.ser").short_name;
    {
        Originals originals(images);
        for (const char* option : {"", "-n"}) {
            SCOPED_TRACE(option);
            tool::Result r = tool::run_set(*option ? with({option}, images) : images);
            EXPECT_EQ(r.out, several(images[0], {"/DATA.SER", "/BACKUP/Old copy.ser"}) +
                                 several(images[1], {"/DATA.SER", "/BACKUP/Old copy.ser"}));
            EXPECT_EQ(r.status, 8);
            originals.expect_unchanged(images);
        }
    }
    struct Case {
        std::vector<std::string> name;  // the option's words
        std::string chosen;             // the path the tool names
    };
    const std::vector<Case> cases = {
        {{"--name", "/DATA.SER"}, "/DATA.SER"},
        {{"--name=data.ser"}, "/DATA.SER"},
        {{"--name", "\\Data.Ser"}, "/DATA.SER"},
        {{"--name", "backup/OLD COPY.SER"}, "/BACKUP/Old copy.ser"},
        {{"--name", "\\backup\\" + backup_short.substr(8)}, "/BACKUP/Old copy.ser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.back());
        Originals originals(images);
        std::vector<Volume> chosen = vs;
        for (Volume& v : chosen)
            v.inside = c.chosen;
        tool::Result r = tool::run_set(with(c.name, images));
        EXPECT_EQ(r.out, as_image_output(plain.out, plain, chosen));
        EXPECT_EQ(r.status, plain.status);
        for (size_t k = 0; k < vs.size(); k++) {
            EXPECT_EQ(mcopy_out(chosen[k], c.chosen), plain.after[k]);
            EXPECT_EQ(changed_file_offsets(originals.copies[k], chosen[k]),
                      changed_offsets(volumes[k], plain.after[k]));
            // Put back, for the next case.
            img::copy_sparse(originals.copies[k], images[k]);
        }
    }
}

TEST(Images, AnImageWithoutTheFileIsRefused)
{
    const std::vector<Bytes> volumes = image_set();
    tool::TempDir dir;
    Volume with_file{dir.file("with.img"), 0, 0, "/DATA.SER"};
    Volume without{dir.file("without.img"), 0, 0, ""};
    for (const Volume* v : {&with_file, &without})
        img::must_run({"mformat", "-C", "-f", "720", "-i", v->image, "::"});
    place(with_file, volumes[0], false);
    mcopy_in(without, Bytes(100, 'x'), "/NOTES.TXT");
    std::string plain_volume_2 = dir.file("plain2.SER");
    tool::write_file(plain_volume_2, volumes[1]);
    Originals originals({with_file.image, without.image, plain_volume_2});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{with_file.image, without.image}, " Error: Image " + without.image + " holds no .SER file.\n"},
        {{"--name", "/NOPE.SER", with_file.image, without.image},
         " Error: Image " + with_file.image + " holds no file /NOPE.SER.\n" + " Error: Image " + without.image +
             " holds no file /NOPE.SER.\n"},
        // --name is for images: a plain file is the volume whatever it says.
        {{"--name=notes.txt", with_file.image, plain_volume_2},
         " Error: Image " + with_file.image + " holds no file notes.txt.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        for (const char* option : {"", "-n"}) {
            tool::Result r = tool::run_set(*option ? with({option}, c.args) : c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 8);
            originals.expect_unchanged({with_file.image, without.image, plain_volume_2});
        }
    }
}

// A set whose first volume is a plain file and whose second is in an image,
// with --name: the name is looked for in the image only.
TEST(Images, APlainFileAndAnImageMakeOneSet)
{
    const std::vector<Bytes> volumes = image_set();
    PlainRun plain = run_plain(volumes, {});
    tool::TempDir dir;
    Volume v{dir.file("disk2.img"), 0, 0, "/VOL2.SER"};
    img::must_run({"mkfs.fat", "-C", v.image, "1440"});
    place(v, volumes[1], false);
    mcopy_in(v, volumes[0], "/VOL1.SER");
    std::string first = dir.file("DATA.SER");
    tool::write_file(first, volumes[0]);
    tool::Result r = tool::run_set({"--name", "vol2.ser", first, v.image});
    std::string want = sets::replace_all(plain.out, plain.paths[0], first);
    want = sets::replace_all(want, plain.paths[1], v.name());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(tool::read_file(first), plain.after[0]);
    EXPECT_EQ(mcopy_out(v, "/VOL2.SER"), plain.after[1]);
    EXPECT_EQ(mcopy_out(v, "/VOL1.SER"), volumes[0]);
}

// A plain path that reads like the name of the file inside an image given
// before it is opened as the plain file it is.
TEST(Images, APlainPathNamedLikeAnImagesFileIsThatPlainFile)
{
    const std::vector<Bytes> volumes = image_set();
    PlainRun plain = run_plain(volumes, {});
    tool::TempDir dir;
    Volume v{dir.file("disk.img"), 0, 0, "/DATA.SER"};
    img::must_run({"mkfs.fat", "-C", v.image, "1440"});
    place(v, volumes[0], false);
    ASSERT_EQ(mkdir(dir.file("disk.img:").c_str(), 0700), 0);
    std::string second = v.name();  // dir/disk.img:/DATA.SER
    tool::write_file(second, volumes[1]);
    tool::Result r = tool::run_set({v.image, second});
    std::string want = starting_with(v) + sets::replace_all(plain.out, plain.paths[0], v.name());
    want = sets::replace_all(want, plain.paths[1], second);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(mcopy_out(v, v.inside), plain.after[0]);
    EXPECT_EQ(tool::read_file(second), plain.after[1]);
}

// A repair whose body goes on in a cluster that does not follow on is
// written in two pieces: when the second fails, the first is on disk, and
// the run says that the file was partially modified.
TEST(Images, AWriteThatFailsBetweenClustersLeavesTheFirstPieceAndSaysSo)
{
#ifdef PLOMEK_TARGET_WINDOWS
    GTEST_SKIP() << "strace fails the call here; it cannot trace a Windows program";
#endif
    if (std::string why = tool::strace_missing(); !why.empty())
        GTEST_SKIP() << why;
    File f;
    f.volume_header(1, 1).object(2);
    // The body starts 16 bytes before the end of the file's first cluster:
    // the tag's change is in the first piece, the name's in the second.
    defect_across(f, 512, "LEDGR", "ledger", 20);
    PlainRun plain = run_plain({f.bytes}, {});
    ASSERT_EQ(plain.status, 1) << plain.out;

    tool::TempDir dir;
    Volume v{dir.file("disk.img"), 0, 0, "/DATA.SER"};
    img::must_run({"mkfs.fat", "-C", v.image, "1440"});
    place(v, f.bytes, true);
    ASSERT_EQ(v.fat().cluster_size, 512u);
    std::vector<uint32_t> chain = img::chain(v.fat(), v.entry().first_cluster);
    ASSERT_NE(chain.at(1), chain.at(0) + 1) << "the first two clusters follow on";
    Originals originals({v.image});

    // plomek-set's only writes at an offset are the repair's: the second
    // fails. (LeakSanitizer cannot stop a process that strace traces.)
    tool::Result r = tool::run_command({"strace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null", "-e",
                                        "inject=pwrite64:error=EIO:when=2", PLOMEK_SET_BIN, v.image});
    EXPECT_EQ(r.out, starting_with(v) + "   ***Received error code 5 while writing " + v.name() +
                         ".\n ***Unable to fixup error detected in object #1 of serial file.\n"
                         "WARNING : Quitting due to error, file was partially modified.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    Bytes want = f.bytes;
    std::copy(plain.after[0].begin() + 512 - 16, plain.after[0].begin() + 512, want.begin() + 512 - 16);
    ASSERT_NE(want, f.bytes) << "the first piece changes nothing";
    EXPECT_EQ(mcopy_out(v, v.inside), want);
    EXPECT_EQ(changed_file_offsets(originals.copies[0], v), changed_offsets(f.bytes, want));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The README's worked example, on the bundled floppy images.

TEST(Images, TheBundledImagesAreCheckedThenRepaired)
{
    tool::TempDir dir;
    for (const char* disk : {"disk1.img", "disk2.img"})
        img::copy_sparse(PLOMEK_SOURCE_DIR "/examples/images/" + std::string(disk), dir.file(disk));
    auto in_dir = [&](const std::vector<std::string>& options) {
        return tool::run_set(with(options, {"disk1.img", "disk2.img"}), dir.path);
    };
    tool::Result check = in_dir({"-nv"});
    EXPECT_EQ(check.out,
              "Starting with Volume 1 of file disk1.img:/DATA.SER\n"
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 1 (disk1.img:/DATA.SER), item record at offset 86 (image offset 4182): tag \"LEDGR\" -> \"\", name \"ledger-2027\" -> \"LEDGR\".\n"
              "Continuing with Volume 2 of file disk2.img:/DATA.SER\n"
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 2 (disk2.img:/DATA.SER), item record at offset 88 (image offset 4184): tag \"ab\" -> \"\", name \"draft\" -> \"draft\".\n"
              " Would fix-up error in object 2 of serial file.\n"
              "   Volume 2 (disk2.img:/DATA.SER), item record at offset 144 (image offset 4240): tag \"NOTES\" -> \"\", name \"memo-2027\" -> \"NOTES\".\n"
              "Finished successfully , file was not modified.\n");
    EXPECT_EQ(check.status, 4);
    tool::Result repair = in_dir({});
    EXPECT_EQ(repair.out,
              "Starting with Volume 1 of file disk1.img:/DATA.SER\n"
              " Successfully fixed-up error in object 1 of serial file.\n"
              "Continuing with Volume 2 of file disk2.img:/DATA.SER\n"
              " Successfully fixed-up error in object 1 of serial file.\n"
              " Successfully fixed-up error in object 2 of serial file.\n"
              "Finished successfully , file was modified.\n");
    EXPECT_EQ(repair.status, 1);
    tool::Result again = in_dir({"--check"});
    EXPECT_EQ(again.out, "Starting with Volume 1 of file disk1.img:/DATA.SER\n"
                         "Continuing with Volume 2 of file disk2.img:/DATA.SER\n"
                         "Finished successfully , file was not modified.\n");
    EXPECT_EQ(again.status, 0);
    // The repaired file is what plomek-set makes of the bundled plain set.
    PlainRun plain = run_plain({tool::read_file(PLOMEK_SOURCE_DIR "/examples/set/disk1/DATA.SER"),
                                tool::read_file(PLOMEK_SOURCE_DIR "/examples/set/disk2/DATA.SER")},
                               {});
    for (size_t k = 0; k < 2; k++) {
        Volume v{dir.file("disk" + std::to_string(k + 1) + ".img"), 0, 0, "/DATA.SER"};
        EXPECT_EQ(mcopy_out(v, v.inside), plain.after[k]);
        EXPECT_EQ(img::fsck_complaints(v.image), "");
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Random damage to the FAT entries and directory entries that lead to the
// file: whatever the run makes of it, no byte outside the file's own bytes
// ever changes.

TEST(Images, RandomDamageNeverWritesOutsideTheFilesBytes)
{
    DamageFixture fx;
    std::vector<std::string> images = images_of(fx.vs);
    Originals pristine(images);
    std::vector<std::set<uint64_t>> allowed;
    for (const Volume& v : fx.vs) {
        std::vector<uint64_t> places = img::byte_places(v.fat(), v.entry());
        allowed.emplace_back(places.begin(), places.end());
    }
    // Bytes whose damage reaches the file: the FAT entries of its chain and
    // of the other file's and the directory's, in every copy, and the root
    // directory's first entries. A byte anywhere else in a FAT only loses a
    // free cluster, which is no damage to the file.
    std::vector<std::vector<uint64_t>> targets;
    for (const Volume& v : fx.vs) {
        img::Fat fat = v.fat();
        std::vector<uint64_t> t;
        for (const char* path : {"/DATA.SER", "/OTHER.TXT", "/SUB"})
            for (uint32_t c : img::chain(fat, img::find_entry(fat, path).first_cluster))
                for (uint32_t copy = 0; copy < fat.fat_count; copy++)
                    for (uint64_t b = 0; b < 2; b++)
                        t.push_back(fat.fat_at + uint64_t{copy} * fat.fat_bytes + c * 3 / 2 + b);
        for (uint64_t b = 0; b < 8 * 32; b++)
            t.push_back(fat.root_at + b);
        targets.push_back(t);
    }
    uint64_t seed = 0x1DA7A5EED;
    auto next = [&](uint64_t bound) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % bound;
    };
    int refused = 0, repaired = 0;
    for (int round = 0; round < 40; round++) {
        size_t k = static_cast<size_t>(round % 2);
        for (size_t j = 0; j < images.size(); j++)
            img::copy_sparse(pristine.copies[j], images[j]);
        std::string what;
        for (uint64_t n = 1 + next(4); n > 0; n--) {
            const std::vector<uint64_t>& where = targets[k];
            uint64_t at = where[next(where.size())];
            uint8_t value = static_cast<uint8_t>(next(256));
            img::write_at(images[k], at, {value});
            what += std::to_string(at) + "=" + std::to_string(value) + " ";
        }
        SCOPED_TRACE("image " + std::to_string(k + 1) + ": " + what);
        Originals damaged(images);
        tool::Result r = tool::run_set(images);
        refused += r.status == 8;
        repaired += (r.status & 1) != 0;
        for (size_t j = 0; j < images.size(); j++)
            for (uint64_t at : img::differing_offsets(damaged.copies[j], images[j], 20))
                EXPECT_TRUE(allowed[j].count(at)) << images[j] << ": byte " << at << " written\n" << r.out;
    }
    // Both roads were taken: damage found, and runs that wrote (a byte of a
    // date, or of the other file's entry, is no damage to the file).
    EXPECT_GE(refused, 10);
    EXPECT_GE(repaired, 10);
}

}  // namespace
