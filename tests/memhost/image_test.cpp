// plomek-set over volumes inside FAT images held in memory: the repair in
// the file's clusters, the names, and the images it must refuse. The images
// come from the small writer in support/fat_image.h; the tests with the real
// mkfs.fat and mtools run the binary.
#include <gtest/gtest.h>

#include <set>

#include "mem_host.h"
#include "support/fat_image.h"
#include "support/volume_sets.h"

namespace {

using memhost::Bytes;
using memhost::Call;

struct Geometry {
    const char* name;
    int bits;
    uint32_t sector;
    uint32_t per_cluster;
    uint32_t clusters;
};

const Geometry GEOMETRIES[] = {
    {"Fat12", 12, 512, 1, 300},
    {"Fat12Sector2048", 12, 2048, 2, 100},
    {"Fat16", 16, 512, 4, 4200},
    {"Fat32Sector4096", 32, 4096, 1, 200},
};

// A volume's bytes in an image of geometry g, inside a subdirectory, in
// clusters taken back to front so that every cluster boundary is a jump.
struct Placed {
    fat::Image image;
    std::vector<uint32_t> clusters;
    size_t size;
};

Placed place(const Geometry& g, const Bytes& volume, const std::string& long_name = "")
{
    fat::Image img(g.bits, g.sector, g.per_cluster, g.clusters);
    uint32_t sub = img.add_dir(fat::ROOT, "SETS");
    img.add_file(fat::ROOT, "README.TXT", Bytes(700, 'r'));
    size_t need = (volume.size() + img.cluster_bytes() - 1) / img.cluster_bytes();
    std::vector<uint32_t> cs;
    for (size_t i = 0; i < need; i++)
        cs.push_back(uint32_t(img.next_free + 2 * (need - i)));
    cs = img.add_file(sub, "DATA.SER", volume, cs, long_name);
    return {img, cs, volume.size()};
}

// The image as it must be after a run that made the file's bytes file.
Bytes with_file(const Placed& p, const Bytes& file)
{
    fat::Image copy = p.image;
    for (size_t i = 0; i < p.clusters.size(); i++) {
        size_t from = i * copy.cluster_bytes();
        size_t n = std::min<size_t>(copy.cluster_bytes(), file.size() - from);
        std::copy(file.begin() + from, file.begin() + from + n, copy.bytes.begin() + copy.cluster_at(p.clusters[i]));
    }
    return copy.bytes;
}

class ImageSets : public testing::TestWithParam<std::tuple<Geometry, sets::VolumeSet>> {};

// Each volume in an image of its own: the run prints what it prints over
// the same volumes as plain files, under the volumes' names inside the
// images, and changes the images only in the file's bytes, exactly as it
// changes the plain files.
TEST_P(ImageSets, ARunInsideImagesIsTheRunOverThePlainFiles)
{
    const auto& [g, set] = GetParam();
    memhost::Setup plain;
    memhost::Setup images;
    std::vector<Placed> placed;
    std::vector<std::string> names;
    for (size_t k = 0; k < set.volumes.size(); k++) {
        plain.paths.push_back("/mem/disk" + std::to_string(k + 1) + ".SER");
        placed.push_back(place(g, set.volumes[k]));
        images.paths.push_back("/mem/disk" + std::to_string(k + 1) + ".img");
        images.volumes.push_back(placed.back().image.bytes);
        names.push_back(images.paths.back() + ":/SETS/DATA.SER");
    }
    plain.volumes = set.volumes;
    for (const char* option : {"-v", "-nv"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> plain_args{option}, image_args{option};
        plain_args.insert(plain_args.end(), plain.paths.begin(), plain.paths.end());
        image_args.insert(image_args.end(), images.paths.begin(), images.paths.end());
        memhost::Result want = memhost::run(plain, plain_args);
        memhost::Result got = memhost::run(images, image_args);
        // Every verbose line gains the record's offset in the image.
        std::string out;
        for (const std::string& line : sets::lines_of(want.out)) {
            std::string l = line;
            for (size_t k = 0; k < names.size(); k++)
                l = sets::replace_all(l, plain.paths[k], names[k]);
            size_t at = l.find(", item record at offset ");
            if (at != std::string::npos) {
                size_t k = std::stoul(l.substr(l.find("Volume ") + 7)) - 1;
                size_t num = at + 24;
                uint32_t offset = uint32_t(std::stoul(l.substr(num)));
                const Placed& p = placed[k];
                uint32_t cb = p.image.cluster_bytes();
                uint64_t image_at = p.image.cluster_at(p.clusters[offset / cb]) + offset % cb;
                l.insert(l.find(':', num), " (image offset " + std::to_string(image_at) + ")");
            }
            out += l;
        }
        EXPECT_EQ(got.out, out);
        EXPECT_EQ(got.status, want.status);
        for (size_t k = 0; k < set.volumes.size(); k++)
            EXPECT_EQ(got.volumes[k], with_file(placed[k], want.volumes[k])) << "volume " << k + 1;
        // Nothing but the file's bytes is ever written.
        for (const memhost::Event& e : got.events)
            if (e.call == Call::WRITE) {
                const Placed& p = placed[e.volume];
                bool inside = false;
                for (uint32_t c : p.clusters)
                    inside |= e.position >= p.image.cluster_at(c) &&
                              e.position + e.count <= p.image.cluster_at(c) + p.image.cluster_bytes();
                EXPECT_TRUE(inside) << "a write at " << e.position;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ImageSets,
                         testing::Combine(testing::ValuesIn(GEOMETRIES), testing::ValuesIn(sets::volume_sets())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

Bytes one_volume()
{
    ser::File f;
    f.volume_header(1, 2).object(2).item(10, "LEDG", "name1").item(3, ".x").object(1).item(0, "ABCD", "name2");
    return f.bytes;
}

memhost::Result run_images(const std::vector<Bytes>& images, std::vector<std::string> options = {})
{
    memhost::Setup s;
    s.volumes = images;
    for (size_t k = 0; k < images.size(); k++)
        s.paths.push_back("d" + std::to_string(k + 1) + ".img");
    options.insert(options.end(), s.paths.begin(), s.paths.end());
    return memhost::run(s, options);
}

// Names as stored: the long name where there is one, in a partition's form
// when the image is partitioned; --name in any case and either separator,
// by long or short name.
TEST(ImageNames, TheVolumeIsNamedByItsImageItsPartitionAndItsPathInside)
{
    fat::Image img(16, 512, 4, 4200);
    uint32_t sub = img.add_dir(fat::ROOT, "ARCHIV~1", "Archive 2026");
    img.add_file(sub, "SERIAL~1.SER", one_volume(), {}, "Serial data.ser");
    Bytes disk = fat::with_mbr(img.bytes, 2, 63);
    memhost::Result r = run_images({disk}, {"-nv"});
    EXPECT_NE(r.out.find("   Volume 1 (d1.img:2:/Archive 2026/Serial data.ser), item record at offset "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 4);
    for (const char* name : {"\\archive 2026\\SERIAL DATA.SER", "ARCHIV~1/serial~1.ser", "/Archive 2026//Serial data.ser"}) {
        memhost::Result n = run_images({disk}, {"-n", std::string("--name=") + name});
        EXPECT_EQ(n.status, 4) << name << "\n" << n.out;
    }
    memhost::Result other = run_images({disk}, {"-n", "--name", "/Archive 2026"});
    EXPECT_EQ(other.out, " Error: Image d1.img holds no file /Archive 2026.\n");
    EXPECT_EQ(other.status, 8);
}

TEST(ImageNames, NoOrSeveralSerialFilesAreRefusedAndNamedFilesChosen)
{
    fat::Image none(12, 512, 1, 300);
    none.add_file(fat::ROOT, "NOTES.TXT", Bytes(10, 'x'));
    fat::Image two(12, 512, 1, 300);
    two.add_file(fat::ROOT, "A.SER", one_volume());
    uint32_t sub = two.add_dir(fat::ROOT, "B");
    two.add_file(sub, "C.SER", one_volume());
    memhost::Result r = run_images({none.bytes, two.bytes});
    EXPECT_EQ(r.out, " Error: Image d1.img holds no .SER file.\n"
                     " Error: Image d2.img holds several .SER files: d2.img:/A.SER, d2.img:/B/C.SER; name one with "
                     "--name, as in --name /A.SER.\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.volumes[1], two.bytes);
    memhost::Result named = run_images({two.bytes}, {"--name", "b/c.ser"});
    EXPECT_EQ(named.status, 1) << named.out;
    EXPECT_EQ(named.volumes[0].size(), two.bytes.size());
}

struct Damage {
    const char* name;
    void (*apply)(fat::Image& img, const std::vector<uint32_t>& cs);
    const char* fault;
};

// The file is DATA.SER in clusters 10, 11, 12, 20 of a FAT12 image of
// 512-byte clusters; OTHER.TXT follows in 30 and 31.
const Damage DAMAGES[] = {
    {"Loop", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(12, 11); },
     "the cluster chain of /DATA.SER loops at cluster 11"},
    {"OutOfRange", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(11, 0xF00); },
     "the cluster chain of /DATA.SER leaves the cluster range at cluster 11"},
    {"CutShort", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(12, 0xFFF); },
     "the cluster chain of /DATA.SER ends after 3 clusters, its size needs 4"},
    {"TooLong", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(20, 21); i.set_fat(21, 0xFFF); },
     "the cluster chain of /DATA.SER goes on past the 4 clusters its size needs"},
    {"FreeCluster", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(11, 25); },
     "the cluster chain of /DATA.SER uses free cluster 25"},
    {"BadCluster", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(20, 0xFF7); },
     "the cluster chain of /DATA.SER uses bad cluster 20"},
    {"ReservedCluster", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(10, 1); },
     "the cluster chain of /DATA.SER uses reserved cluster 10"},
    {"CopiesDisagree", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(11, 13, 1); },
     "the FAT copies disagree on the cluster chain of /DATA.SER at cluster 11"},
    {"SharedWithAFile", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(30, 20); },
     "cluster 20 of /DATA.SER also belongs to /OTHER.TXT"},
    {"SharedWithADirectory", [](fat::Image& i, const std::vector<uint32_t>&) { i.set_fat(40, 12); },
     "cluster 12 of /DATA.SER also belongs to directory /D"},
    {"PastTheImage", [](fat::Image& i, const std::vector<uint32_t>&) { i.bytes.resize(i.cluster_at(20) + 100); },
     "its file system runs past the end of the image"},
};

class ImageDamage : public testing::TestWithParam<Damage> {};

// A damaged image is refused before anything is opened for writing, with
// or without --check, and a sound image given with it is not written either.
TEST_P(ImageDamage, IsRefusedAndNothingIsWritten)
{
    ser::File f;
    f.volume_header(1, 1).object(1).item(1500, "BADT", "name1").item(0, "ABCD", "name2");
    fat::Image img(12, 512, 1, 300);
    std::vector<uint32_t> cs = img.add_file(fat::ROOT, "DATA.SER", f.bytes, {10, 11, 12, 20});
    img.add_file(fat::ROOT, "OTHER.TXT", Bytes(1000, 'o'), {30, 31});
    uint32_t d = img.add_dir(fat::ROOT, "D");
    EXPECT_EQ(d, 32u);  // the writer's next cluster after the file's
    img.next_free = 40;
    img.chain({40});
    // D's cluster moves to 40, a chain of one cluster of its own.
    img.set_fat(32, 0);
    for (uint64_t at = 0; at < img.bytes.size(); at += 32)
        if (at >= img.root_at && at < img.data_at && img.bytes[at] == 'D' && img.bytes[at + 11] == 0x10)
            ser::put16(img.bytes, at + 26, 40);
    fat::Image sound = img;
    GetParam().apply(img, cs);
    for (const char* option : {"-v", "-n"}) {
        memhost::Result r = run_images({sound.bytes, img.bytes}, {option});
        EXPECT_EQ(r.out, std::string(" Error: Image d2.img is damaged: ") + GetParam().fault + "; nothing was written.\n");
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.volumes[0], sound.bytes);
        EXPECT_EQ(r.volumes[1], img.bytes);
        for (const memhost::Event& e : r.events)
            EXPECT_NE(e.call, Call::WRITE);
    }
    // Without the damage the same run repairs.
    memhost::Result fine = run_images({sound.bytes});
    EXPECT_EQ(fine.status, 1) << fine.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageDamage, testing::ValuesIn(DAMAGES),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every host call of an image run made to fail in turn: no write ever lands
// outside the file's clusters, nothing but the repairs' bytes change, the
// run ends on one of its lines with a status that says whether the images
// were written, and a body written in pieces that fails between them is
// reported partially modified.
TEST(ImageSweep, EachFailingCallEndsTheRunAndWritesOnlyInTheFile)
{
    const Geometry g = GEOMETRIES[0];
    // Defective item bodies that cross from one 512-byte cluster into the
    // next, which is never the following one.
    sets::VolumeSet set;
    ser::File f;
    f.volume_header(1, 1).object(12);
    for (uint32_t i = 0; i < 12; i++)
        f.item(37 * i % 200, "TAGX", "a name long enough");
    set.volumes = {f.bytes};
    memhost::Setup s;
    std::vector<Placed> placed;
    for (size_t k = 0; k < set.volumes.size(); k++) {
        placed.push_back(place(g, set.volumes[k]));
        s.volumes.push_back(placed.back().image.bytes);
        s.paths.push_back("v" + std::to_string(k + 1) + ".img");
    }
    s.trace_output = true;
    memhost::Result clean = memhost::run(s);
    ASSERT_EQ(clean.status & 8, 0) << clean.out;
    ASSERT_NE(clean.status & 1, 0) << clean.out;
    int splits = 0;
    for (uint64_t n = 1; n <= clean.calls; n++) {
        s.fail_at = n;
        s.fail_error = 5;
        memhost::Result r = memhost::run(s);
        const memhost::Event& e = clean.events[n - 1];
        bool changed = false;
        for (size_t k = 0; k < placed.size(); k++) {
            const Bytes& before = placed[k].image.bytes;
            const Bytes& after = r.volumes[k];
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); i++)
                if (after[i] != before[i]) {
                    changed = true;
                    ASSERT_EQ(after[i], clean.volumes[k][i]) << "call " << n << ", image " << k + 1 << " byte " << i;
                }
        }
        EXPECT_EQ((r.status & 1) != 0, changed) << "call " << n << "\n" << r.out;
        std::vector<std::string> lines = sets::lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << "call " << n;
        // plomek-set follows a failed open or move with the system's reason.
        size_t at = lines.size() - 1;
        if (at > 0 && lines[at].rfind("   (", 0) == 0)
            at--;
        const std::string& last = lines[at];
        bool ended = last.rfind("Finished successfully , file was ", 0) == 0 ||
                     last.rfind("WARNING : Quitting due to error, file was ", 0) == 0 ||
                     ((r.status & 8) != 0 && (last.rfind(" Error accessing file ", 0) == 0 ||
                                        last.rfind(" Error: Unable to open file ", 0) == 0 ||
                                        (last.rfind(" Error: Image v", 0) == 0 &&
                                         last.find(" is damaged: reading the image at byte ") != std::string::npos)));
        EXPECT_TRUE(ended) << "call " << n << ": " << last;
        if (e.call == Call::WRITE && n < clean.calls && clean.events[n - 2].call == Call::WRITE) {
            // The second piece of a body split at a cluster boundary.
            splits++;
            EXPECT_EQ(last, "WARNING : Quitting due to error, file was partially modified.\n") << "call " << n;
        }
    }
    EXPECT_GT(splits, 0);
}

}  // namespace
