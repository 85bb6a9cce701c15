// The disk image containers as byte sources: each opened on a container
// made by a tool nobody here wrote (dsktrans, qemu-img) or by the tests'
// own writers, read back as the raw image it holds, written, and read back
// again by that tool, which must find the same disk as a raw image written
// the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <fstream>
#include <string>
#include <vector>

#include "image/source.h"
#include "support/containers.h"
#include "support/run_tool.h"
#include "support/tool_image.h"
#include "support/volume_sets.h"
#include "sys/host.h"

// The ImageDisk and virtual disk source tables, driven here directly through Opened rather than
// through a run of the command.
extern const SourceOps imd_source, vhd_source;

namespace {

using ser::Bytes;
using namespace containers;

// A container opened as the stack opens it: 0 and why when it is refused.
struct Opened {
    // Filled field by field before ops.open is called: the ops table, a path that points into
    // path_, the host handle and file_size; the tests read s.size only after open succeeds, so
    // open is what gives it.
    Source s{};
    bool ok = false;
    std::string why;
    // The host open and size are checked with EXPECT, not ASSERT, so a failure there is recorded
    // and ops.open still runs. ok holds only what ops.open returned, and why takes whatever text
    // open left in the 512-byte room, which starts as an empty string.
    Opened(const SourceOps& ops, const std::string& path, HostAccess access = HOST_READ_WRITE) : path_(path)
    {
        s.ops = &ops;
        // s.path points into the member copy, which lives as long as the Opened, so the caller's
        // string may go away after the constructor.
        s.path = path_.c_str();
        EXPECT_EQ(host_open(s.path, access, &s.host), 0);
        EXPECT_EQ(host_size(s.host, &s.file_size), 0);
        char room[512] = "";
        ok = ops.open(s, room, sizeof room) != 0;
        why = room;
    }
    // close is called only for a container that opened, but the host handle is closed either way.
    // Tests put an Opened in its own block so it is closed before an outside tool reads the file.
    ~Opened()
    {
        if (ok)
            s.ops->close(s);
        host_close(s.host);
    }
    // b is cut to the count read_at reports, so a short read shows as a shorter, unequal result.
    Bytes read(uint64_t at, size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        EXPECT_EQ(s.ops->read_at(s, at, b.data(), n, &got), 0);
        b.resize(got);
        return b;
    }
    // The whole disk as the source gives it: s.size bytes from offset 0.
    Bytes all() { return read(0, static_cast<size_t>(s.size)); }
    // commit runs only after a write_at that succeeded; the first nonzero error is returned. Tests
    // read the file right after this returns, while the container is still open, so the bytes must
    // be in the file by then.
    int write(uint64_t at, const Bytes& b)
    {
        size_t put = 0;
        int err = s.ops->write_at(s, at, b.data(), b.size(), &put);
        if (err == 0) {
            EXPECT_EQ(put, b.size());
            err = s.ops->commit(s);
        }
        return err;
    }
    // Empty when flaw returns 0, otherwise the text it wrote about the range from at for count
    // bytes. The virtual disk table has no flaw entry at all, and this is never called for it.
    std::string flaw(uint64_t at, uint64_t count)
    {
        char room[256] = "";
        return s.ops->flaw(s, at, count, room, sizeof room) ? room : "";
    }

private:
    std::string path_;
};

// A FAT floppy made by mkfs.fat, with a file copied in by mcopy.
Bytes fat_floppy(const tool::TempDir& dir, const char* kilobytes)
{
    // mkfs.fat -C makes a new image of the given size in kilobytes; "1440" gives 1474560 bytes,
    // 2880 sectors of 512.
    std::string raw = dir.file("made.img");
    img::must_run({"mkfs.fat", "-C", raw, kilobytes});
    Bytes data(3000);
    // i*7 plus i/256 keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // (1792 + 1) mod 256 = 1.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    tool::write_file(dir.file("data"), data);
    img::must_run({"mcopy", "-i", raw, dir.file("data"), "::/DATA.SER"});
    Bytes b = tool::read_file(raw);
    // Only the bytes are kept; each caller writes them again under a name of its own.
    std::remove(raw.c_str());
    return b;
}

// The raw image dsktrans reads out of a container; a disk without a FAT
// boot sector needs its format named, and a data error is read through
// with -stubborn.
Bytes dsktrans_raw(const tool::TempDir& dir, const std::string& container, const char* type,
                   const std::vector<std::string>& options = {})
{
    // Removed first so the bytes read after must_run come from this conversion and not from an
    // earlier call's output.
    std::string out = dir.file("dsktrans.raw");
    std::remove(out.c_str());
    std::vector<std::string> argv{"dsktrans", "-itype", type, "-otype", "raw"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The extra options go before the two file names: container first, then the raw output.
    argv.insert(argv.end(), {container, out});
    img::must_run(argv);
    Bytes b = tool::read_file(out);
    std::remove(out.c_str());
    return b;
}

// Writes raw to in.img, overwriting it on each call, and has dsktrans convert it into a container
// of the given type; returns the container's path.
std::string dsktrans_make(const tool::TempDir& dir, const Bytes& raw, const char* type, const std::string& name)
{
    tool::write_file(dir.file("in.img"), raw);
    img::must_run({"dsktrans", "-itype", "raw", "-otype", type, dir.file("in.img"), dir.file(name)});
    return dir.file(name);
}

// Overwrites disk in place; the caller keeps at + b.size() within the disk.
void put(Bytes& disk, uint64_t at, const Bytes& b)
{
    std::copy(b.begin(), b.end(), disk.begin() + static_cast<long>(at));
}

TEST(ImageDisk, AFloppyFromDsktransReadsAsItsRawImageAndTakesWritesInPlaceOrByExpandingOneRecord)
{
    tool::TempDir dir;
    // A 1440K floppy, so the container is expected to hold 1474560 bytes of disk.
    Bytes raw = fat_floppy(dir, "1440");
    std::string path = dsktrans_make(dir, raw, "imd", "f.imd");
    Bytes before = tool::read_file(path);
    // The container before any write, kept to compare headers, track headers and record types at
    // the end.
    ImdFile old = decode_imd(before);

    const Bytes in_place{'R', 'E', 'P', 'A', 'I', 'R'};
    // Written into a sector dsktrans compressed, so that record can no longer stay compressed.
    const Bytes expanded{0xC3, 0x00, 0x5A};
    // The OEM name of the boot sector, which mkfs.fat fills, and the middle
    // of the last sector, all zeros, which dsktrans compresses.
    const uint64_t stored_at = 3, filled_at = raw.size() - 300;
    {
        // Its own block, so the container is closed before dsktrans and fsck read it.
        Opened o(imd_source, path);
        ASSERT_TRUE(o.ok) << o.why;
        EXPECT_EQ(o.s.size, raw.size());
        EXPECT_TRUE(o.all() == raw);
        uint64_t at = 0;
        // where maps a disk offset to the container offset where a stored record keeps that byte;
        // the 8 bytes there must match the raw image.
        ASSERT_TRUE(o.s.ops->where(o.s, stored_at, &at));
        EXPECT_EQ(std::memcmp(&before[at], &raw[stored_at], 8), 0);
        // A compressed sector has no place in the container that holds its bytes one for one.
        EXPECT_FALSE(o.s.ops->where(o.s, filled_at, &at));
        // No record of this container has a data error or is unread.
        EXPECT_EQ(o.flaw(0, raw.size()), "");

        // The record is stored, so the container keeps its size and every changed byte lies in the
        // six at the mapped offset.
        ASSERT_EQ(o.write(stored_at, in_place), 0);
        Bytes now = tool::read_file(path);
        ASSERT_EQ(now.size(), before.size());
        for (size_t i = 0; i < now.size(); i++) {
            if (now[i] != before[i]) {
                EXPECT_TRUE(i >= at && i < at + in_place.size()) << "byte " << i << " of the container changed";
            }
        }

        // After this write the last record is stored in full, so where finds a place for it and
        // the file holds the written bytes there.
        ASSERT_EQ(o.write(filled_at, expanded), 0);
        ASSERT_TRUE(o.s.ops->where(o.s, filled_at, &at));
        Bytes after = tool::read_file(path);
        EXPECT_EQ(std::memcmp(&after[at], expanded.data(), expanded.size()), 0);
        // The raw image gets the same two writes, so every later comparison is against the disk as
        // it should now be.
        put(raw, stored_at, in_place);
        put(raw, filled_at, expanded);
        EXPECT_TRUE(o.all() == raw);
    }
    // The container holds nothing more than the new file in its folder.
    EXPECT_FALSE(std::ifstream(path + ".plomek-new").good());
    // dsktrans reads the written container as the same disk, and fsck finds nothing wrong with
    // that disk.
    EXPECT_TRUE(dsktrans_raw(dir, path, "imd") == raw);
    tool::write_file(dir.file("check.img"), raw);
    EXPECT_EQ(img::fsck_complaints(dir.file("check.img")), "");

    // Header, track headers and record count unchanged: the expansion rewrote one record and moved
    // nothing else.
    ImdFile now = decode_imd(tool::read_file(path));
    EXPECT_EQ(now.header, old.header);
    EXPECT_EQ(now.track_headers, old.track_headers);
    ASSERT_EQ(now.records.size(), old.records.size());
    size_t changed = 0, last = old.records.size() - 1;
    for (size_t i = 0; i < now.records.size(); i++) {
        const ImdRecord &a = old.records[i], &b = now.records[i];
        // In ImageDisk record types 2 is a compressed record and 1 a normal one: only the last
        // record, which was compressed, is expected to turn from 2 into 1; every other record
        // keeps its type.
        EXPECT_EQ(b.type, a.type == 2 && i == last ? 1u : a.type) << "record " << i;
        if (a.bytes != b.bytes) {
            changed++;
        } else {
            EXPECT_EQ(b.type, a.type) << "record " << i;
        }
    }
    // The boot sector and the last sector, nothing else.
    EXPECT_EQ(changed, 2u);
    EXPECT_NE(old.records[0].bytes, now.records[0].bytes);
    EXPECT_NE(old.records[last].bytes, now.records[last].bytes);
}

// A 360K disk of 40 cylinders, 2 heads and 9 sectors, filled with a
// pattern in which every fourth sector is one byte repeated.
Bytes patterned_disk()
{
    // 40 x 2 x 9 x 512 = 368640 bytes.
    Bytes raw(40 * 2 * 9 * 512);
    // A sector whose index is a multiple of 4 is its index's low byte repeated, so sector 4 and
    // sector 260 are both all 4s; other sectors vary byte by byte as i*13 plus the sector index.
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = (i / 512) % 4 == 0 ? static_cast<uint8_t>(i / 512) : static_cast<uint8_t>(i * 13 + i / 512);
    return raw;
}

TEST(ImageDisk, InterleavedTracksWithMapsAndMarkedRecordsReadAsTheDiskTheyHold)
{
    tool::TempDir dir;
    Bytes raw = patterned_disk();
    // The plan starts from the geometry and is then changed: an interleaved sector order, cylinder
    // and head maps, and a per-sector choice of record.
    ImdPlan plan = imd_geometry(40, 2, 9, 512);
    // The order in which each track holds its nine sectors.
    plan.order = {0, 5, 1, 6, 2, 7, 3, 8, 4};
    plan.cylinder_map = plan.head_map = true;
    // Every third sector by c+h+n becomes a filled record, those with (c*9+n) a multiple of 5
    // carry the deleted-data mark, and one sector carries a data error.
    plan.plan = [](uint32_t c, uint32_t h, uint32_t n) {
        SectorPlan s;
        s.record = (c + h + n) % 3 == 0 ? Record::FILLED : Record::STORED;
        s.deleted = (c * 9 + n) % 5 == 0;
        s.data_error = c == 7 && h == 1 && n == 4;
        return s;
    };
    std::string path = dir.file("made.imd");
    tool::write_file(path, write_imd(raw, plan));
    // dsktrans needs the format named for a disk with no FAT boot sector, and -stubborn to read
    // through the data error.
    const std::vector<std::string> options{"-format", "ibm360", "-stubborn"};
    EXPECT_TRUE(dsktrans_raw(dir, path, "imd", options) == raw);

    Opened o(imd_source, path);
    ASSERT_TRUE(o.ok) << o.why;
    EXPECT_TRUE(o.all() == raw);
    // Cylinder 7 head 1 is track 15, sector 4 its fourth sector: (15*9 + 3) * 512 = 70656.
    uint64_t bad = ((7 * 2 + 1) * 9 + 3) * 512;
    // Ten bytes ending just before the bad sector report nothing; one more byte reaches its first
    // byte and names it.
    EXPECT_EQ(o.flaw(bad - 10, 10), "");
    EXPECT_EQ(o.flaw(bad - 10, 11), "cylinder 7 head 1 sector 4 was read with a data error");

    // A sector of the fill plan, expanded, keeps its deleted-data mark.
    uint64_t filled = ((4 * 2 + 1) * 9 + 3) * 512;  // cylinder 4 head 1 sector 4
    // The record of cylinder 4 head 1 sector 4 as written by the plan.
    ImdRecord old;
    for (const ImdRecord& r : decode_imd(tool::read_file(path)).records)
        if (r.cylinder == 4 && r.head == 1 && r.number == 4)
            old = r;
    // (4+1+4) % 3 == 0 makes it filled and (4*9+4) % 5 == 0 marks it deleted, so its type is 4, a
    // deleted compressed record.
    ASSERT_EQ(old.type, 4u);
    // Three bytes at offset 7 of that sector, which must leave it a type 3 record: deleted data
    // stored in full.
    ASSERT_EQ(o.write(filled + 7, Bytes{1, 2, 3}), 0);
    put(raw, filled + 7, Bytes{1, 2, 3});
    // dsktrans still reads the whole disk as the raw image with the same three bytes written.
    EXPECT_TRUE(dsktrans_raw(dir, path, "imd", options) == raw);
    bool seen = false;
    for (const ImdRecord& r : decode_imd(tool::read_file(path)).records)
        if (r.cylinder == 4 && r.head == 1 && r.number == 4) {
            EXPECT_EQ(r.type, 3u);
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST(ImageDisk, ASectorNeverReadReadsBlankFailsWritesAndIsNamed)
{
    tool::TempDir dir;
    Bytes raw = patterned_disk();
    ImdPlan plan = imd_geometry(40, 2, 9, 512);
    plan.plan = [](uint32_t c, uint32_t h, uint32_t n) {
        SectorPlan s;
        // Only cylinder 12 head 0 sector 9 is unread; every other sector takes the default plan.
        if (c == 12 && h == 0 && n == 9)
            s.record = Record::UNREAD;
        return s;
    };
    std::string path = dir.file("unread.imd");
    tool::write_file(path, write_imd(raw, plan));
    Bytes before = tool::read_file(path);
    Opened o(imd_source, path);
    ASSERT_TRUE(o.ok) << o.why;
    // Cylinder 12 head 0 is track 24, sector 9 its ninth: (24*9 + 8) * 512 = 114688.
    uint64_t unread = (12 * 2 * 9 + 8) * 512;
    // A range ending just before the unread sector reports nothing; its last byte alone is enough
    // to name it.
    EXPECT_EQ(o.flaw(0, unread), "");
    EXPECT_EQ(o.flaw(unread + 511, 1), "cylinder 12 head 0 sector 9 was not read from the original disk");
    // Read as a raw dump holds it: blank.
    std::fill(raw.begin() + static_cast<long>(unread), raw.begin() + static_cast<long>(unread + 512), 0);
    // The unread sector reads as 512 zeros, the rest as written.
    EXPECT_TRUE(o.all() == raw);
    // The write starts four bytes before the unread sector and ends four bytes into it: it fails
    // with EIO, and the file keeps every byte, those four in the readable sector too.
    EXPECT_EQ(o.write(unread - 4, Bytes(8, 0xAA)), EIO);
    EXPECT_TRUE(tool::read_file(path) == before);
}

// Converts the raw image at from into a container at to.
using Convert = std::function<void(const std::string& from, const std::string& to)>;

// A Convert that has dsktrans make the ImageDisk container.
void to_imd(const std::string& from, const std::string& to)
{
    img::must_run({"dsktrans", "-itype", "raw", "-otype", "imd", from, to});
}

// A set of serial volumes, each on a FAT disk of its own (a 360K floppy
// unless told) as raw images in raw/ and, converted (by dsktrans unless
// told), as containers of the same names in imd/: a run from either folder
// must print the same.
struct FloppySet {
    // Holds the raw/ and imd/ folders; the containers carry the same .img names as the raw images,
    // so one argument list serves a run in either folder.
    tool::TempDir dir;
    std::vector<std::string> names;
    std::vector<Bytes> raws;
    explicit FloppySet(const std::vector<Bytes>& volumes, const char* kilobytes = "360", Convert convert = to_imd)
    {
        // Both folders are made at once, before any disk.
        img::must_run({"mkdir", dir.file("raw"), dir.file("imd")});
        for (size_t k = 0; k < volumes.size(); k++) {
            names.push_back("disk" + std::to_string(k + 1) + ".img");
            std::string raw = dir.file("raw/" + names.back());
            // Each volume lands on its own freshly made disk as /DATA.SER.
            img::must_run({"mkfs.fat", "-C", raw, kilobytes});
            tool::write_file(dir.file("volume"), volumes[k]);
            img::must_run({"mcopy", "-i", raw, dir.file("volume"), "::/DATA.SER"});
            // The raw bytes as made, before any run changes the raw file.
            raws.push_back(tool::read_file(raw));
            convert(raw, dir.file("imd/" + names.back()));
        }
    }
    // The paths of disk k in each folder.
    std::string imd(size_t k) const { return dir.file("imd/" + names[k]); }
    std::string raw(size_t k) const { return dir.file("raw/" + names[k]); }
};

// The options first, then the names.
std::vector<std::string> args_with(std::vector<std::string> args, const std::vector<std::string>& names)
{
    args.insert(args.end(), names.begin(), names.end());
    return args;
}

// ls -A also lists names starting with a dot, so a hidden file left behind shows up. Each name is
// taken up to a newline; text after the last newline is dropped.
std::vector<std::string> files_in(const std::string& folder)
{
    std::string listed = img::must_run({"ls", "-A", folder});
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(listed.substr(at, end - at));
    return names;
}

// The set checked and repaired in its containers as in raw images: the
// same lines, -v adding where each repaired record lies in the container,
// and each container read back by its tool as the raw image repaired.
// Where the container holds a record's bytes as they are: always; only
// once they are written (a sector the rewrite stores raw); or never (a
// container coded as a whole).
using ReadBack = std::function<Bytes(const tool::TempDir& dir, const std::string& container, size_t size)>;
// Whether a run's -v lines carry container offsets: from the start, only for records written, or
// never.
enum class Offsets { ALWAYS, ONCE_WRITTEN, NEVER };

// Runs the three-volume set twice in each folder, first as a check and then as a repair, and
// compares the lines, the status and the bytes read back.
void expect_set_as_raw(const char* kilobytes, Convert convert, ReadBack read_back, Offsets offsets = Offsets::ALWAYS)
{
    std::vector<Bytes> volumes;
    // The set named ThreeVolumes; the assertion below stops the test when it is not there.
    for (const sets::VolumeSet& v : sets::volume_sets())
        if (std::string(v.name) == "ThreeVolumes")
            volumes = v.volumes;
    ASSERT_EQ(volumes.size(), 3u);
    FloppySet set(volumes, kilobytes, convert);
    // Kept to show that the check run writes nothing to any container.
    std::vector<Bytes> before;
    for (size_t k = 0; k < volumes.size(); k++)
        before.push_back(tool::read_file(set.imd(k)));

    tool::Result raw_check = tool::run_set(args_with({"-nv"}, set.names), set.dir.file("raw"));
    tool::Result imd_check = tool::run_set(args_with({"-nv"}, set.names), set.dir.file("imd"));
    const std::regex container(", container offset \\d+");
    // A check writes nothing, so only a container that holds records as they are (ALWAYS) gives
    // offsets under -nv; for ONCE_WRITTEN and NEVER its lines equal the raw run's.
    if (offsets == Offsets::ALWAYS)
        EXPECT_NE(imd_check.out, raw_check.out);
    else
        EXPECT_EQ(imd_check.out, raw_check.out);
    // With every ", container offset N" removed, the lines are the raw run's word for word.
    EXPECT_EQ(std::regex_replace(imd_check.out, container, ""), raw_check.out);
    EXPECT_EQ(imd_check.status, raw_check.status);
    for (size_t k = 0; k < volumes.size(); k++)
        EXPECT_TRUE(tool::read_file(set.imd(k)) == before[k]) << set.names[k] << " changed";
    // Only the containers remain in imd/, with no file left beside them.
    EXPECT_EQ(files_in(set.dir.file("imd")), set.names);

    tool::Result raw = tool::run_set(args_with({"-v"}, set.names), set.dir.file("raw"));
    tool::Result imd = tool::run_set(args_with({"-v"}, set.names), set.dir.file("imd"));
    // The raw run must repair something, or the comparisons below prove nothing.
    ASSERT_NE(raw.out.find("Successfully fixed-up"), std::string::npos) << raw.out;
    EXPECT_EQ(imd.status, raw.status);
    // -v gives where each repaired record lies in the container too.
    std::regex place(R"(disk(\d)\.img:/DATA\.SER\), item record at offset \d+ \(image offset (\d+), container offset (\d+)\))");
    size_t places = 0;
    for (std::sregex_iterator m(imd.out.begin(), imd.out.end(), place), end; m != end; ++m, ++places) {
        size_t k = std::stoul((*m)[1]) - 1;
        uint64_t image_at = std::stoull((*m)[2]), container_at = std::stoull((*m)[3]);
        Bytes repaired = tool::read_file(set.raw(k)), container = tool::read_file(set.imd(k));
        // The bytes from the record to the end of its sector: image offset 4182 is 86 into its
        // sector, so 426 bytes are compared.
        size_t n = 512 - image_at % 512;
        // The container must hold those bytes one for one at the reported offset.
        ASSERT_LE(container_at + n, container.size());
        EXPECT_TRUE(std::equal(repaired.begin() + static_cast<long>(image_at), repaired.begin() + static_cast<long>(image_at + n),
                               container.begin() + static_cast<long>(container_at)));
    }
    // Places appear exactly when the container is not NEVER.
    EXPECT_EQ(places > 0, offsets != Offsets::NEVER);
    EXPECT_EQ(std::regex_replace(imd.out, container, ""), raw.out);
    for (size_t k = 0; k < volumes.size(); k++) {
        SCOPED_TRACE(set.names[k]);
        Bytes repaired = tool::read_file(set.raw(k));
        // Each container, read back by its tool, is the repaired raw image.
        EXPECT_TRUE(read_back(set.dir, set.imd(k), repaired.size()) == repaired);
        // fsck finds nothing wrong with the repaired raw disk.
        EXPECT_EQ(img::fsck_complaints(set.raw(k)), "");
    }
    // The repair left no other file in imd/.
    EXPECT_EQ(files_in(set.dir.file("imd")), set.names);
}

// The containers store records as they are, so offsets appear in both runs.
TEST(ImageDisk, ASetOnImageDiskFloppiesIsCheckedAndRepairedAsOnRawImages)
{
    expect_set_as_raw("360", to_imd, [](const tool::TempDir& dir, const std::string& container, size_t) {
        return dsktrans_raw(dir, container, "imd");
    });
}

TEST(ImageDisk, AFileOnSectorsNotReadOrReadWithAnErrorIsNotRepairedButChecked)
{
    std::vector<Bytes> volumes;
    for (const sets::VolumeSet& v : sets::volume_sets())
        if (std::string(v.name) == "ThreeVolumes")
            volumes = v.volumes;
    // One volume, on one 360K floppy.
    FloppySet set({volumes[0]});
    img::Fat fat = img::read_fat(set.raw(0));
    // The image offset of the first byte of /DATA.SER.
    uint64_t first = img::byte_places(fat, img::find_entry(fat, "/DATA.SER"))[0];
    // Sector index over 9 gives the track, remainder plus 1 the sector number: offset 16896 is
    // sector 33, track 3, sector 7.
    uint32_t track = static_cast<uint32_t>(first / 512 / 9), number = first / 512 % 9 + 1;
    // The damage to apply to that one sector, the words that name it, and a line the check must
    // still print.
    struct Case {
        SectorPlan plan;
        std::string why;
        std::string walk;  // what the check's walk says after the warning
    } cases[] = {
        {{Record::STORED, false, true}, "was read with a data error", " Would fix-up error in object 1"},
        // The volume header's sector reads blank.
        {{Record::UNREAD, false, false}, "was not read from the original disk", "has bad record format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ImdPlan plan = imd_geometry(40, 2, 9, 512);
        // Only the sector holding the file's first byte takes the case's plan; every other sector
        // is stored normally.
        plan.plan = [&](uint32_t cy, uint32_t h, uint32_t n) {
            return cy * 2 + h == track && n == number ? c.plan : SectorPlan{};
        };
        // The container made by the test's writer replaces the one from dsktrans, built again from
        // the raw bytes for each case.
        tool::write_file(set.imd(0), write_imd(set.raws[0], plan));
        Bytes before = tool::read_file(set.imd(0));
        // Track 3 is cylinder 1 head 1: the track over 2 gives the cylinder, its remainder the
        // head.
        std::string where = "cylinder " + std::to_string(track / 2) + " head " + std::to_string(track % 2) +
                            " sector " + std::to_string(number) + " " + c.why;
        // A repair is refused outright with status 8 and leaves the container as it was.
        tool::Result repair = tool::run_set({set.names[0]}, set.dir.file("imd"));
        EXPECT_EQ(repair.out, " Error: Image disk1.img: bytes of /DATA.SER lie where " + where +
                                  "; nothing was written.\n");
        EXPECT_EQ(repair.status, 8);
        EXPECT_TRUE(tool::read_file(set.imd(0)) == before);
        tool::Result check = tool::run_set({"-n", set.names[0]}, set.dir.file("imd"));
        // A check still runs: it starts with the warning (found at position 0) and then goes on to
        // walk the file.
        EXPECT_EQ(check.out.rfind(" Warning: Image disk1.img: bytes of /DATA.SER lie where " + where + ".\n", 0), 0u)
            << check.out;
        EXPECT_NE(check.out.find(c.walk), std::string::npos) << check.out;
        EXPECT_TRUE(tool::read_file(set.imd(0)) == before);
    }
}

// A named damage to a sound container and the exact reason the source must give.
struct Broken {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string why;
};

// Makes gtest print the damage's name instead of the bytes of the struct.
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

// A small disk, 2 cylinders of 2 heads and 4 sectors of 128 bytes, all
// stored: its first track header is at byte 23 (after "IMD 1.18: ...\r\n"
// and a 1-byte comment), its first record at 23 + 5 + 4.
Bytes small_imd()
{
    // 2 x 2 x 4 x 128 = 2048 bytes of 0x41, with a one-byte comment.
    Bytes raw(2 * 2 * 4 * 128, 0x41);
    ImdPlan plan = imd_geometry(2, 2, 4, 128);
    plan.comment = "c";
    return write_imd(raw, plan);
}

// TRACK is where the first track header lies; RECORDS is 33 + 5 + 4 = 42, after the 5-byte header
// and 4-byte sector map; each track is 5 + 4 + 4*129 = 525 bytes, a type byte and 128 bytes per
// record, so the second track starts at 558.
constexpr size_t TRACK = 33, RECORDS = TRACK + 5 + 4, TRACK_LENGTH = 5 + 4 + 4 * 129;

std::vector<Broken> broken_imds()
{
    // The byte numbers in each reason come from those constants: a cut at 33 + 3 ends at 36, and
    // one at 42 + 129 ends just after the first record, at 171.
    return {
        {"NoEndOfComment", [](Bytes& b) { b.resize(TRACK - 1); }, "its comment has no end (no byte 1Ah)"},
        {"CutInATrackHeader", [](Bytes& b) { b.resize(TRACK + 3); }, "it ends at byte 36, inside a track header"},
        {"CutInTheMaps", [](Bytes& b) { b.resize(TRACK + 7); }, "it ends at byte 40, inside a track's sector maps"},
        {"CutInARecord", [](Bytes& b) { b.resize(RECORDS + 100); }, "it ends at byte 142, inside a sector record"},
        {"CutBeforeARecord", [](Bytes& b) { b.resize(RECORDS + 129); },
         "it ends at byte 171, inside a track's sector records"},
        {"UnknownMode", [](Bytes& b) { b[TRACK] = 6; }, "the track at byte 33 has mode 6, which ImageDisk does not write"},
        {"HeadTwo", [](Bytes& b) { b[TRACK + 2] = 2; }, "the track at byte 33 names head 2"},
        {"SizeCode7", [](Bytes& b) { b[TRACK + 4] = 7; }, "the track at byte 33 has sector size code 7"},
        {"SizeTable", [](Bytes& b) { b[TRACK + 4] = 0xFF; }, "the track at byte 33 has sectors of several sizes"},
        {"RecordType9", [](Bytes& b) { b[RECORDS] = 9; },
         "the sector record at byte 42 has type 9, which ImageDisk does not write"},
        {"SectorTwice", [](Bytes& b) { b[TRACK + 5 + 1] = 1; }, "cylinder 0 head 0 holds sector 1 twice"},
        {"SectorMissing", [](Bytes& b) { b[TRACK_LENGTH + TRACK + 5 + 2] = 7; }, "cylinder 0 head 1 has no sector 3"},
        {"TrackMissing", [](Bytes& b) { b.erase(b.begin() + TRACK + TRACK_LENGTH, b.begin() + TRACK + 2 * TRACK_LENGTH); },
         "cylinder 0 head 1 is missing"},
        {"TrackTwice", [](Bytes& b) { b[TRACK + TRACK_LENGTH + 2] = 0; }, "cylinder 0 head 0 holds sector 1 twice"},
        {"OtherSize",
         [](Bytes& b) {
             // Keeps three tracks and adds a fourth for cylinder 1 head 1: mode 5, 4 sectors of
             // size code 1 (256 bytes), map 1 to 4, then four compressed records of 0.
             b.resize(TRACK + 3 * TRACK_LENGTH);
             b.insert(b.end(), {5, 1, 1, 4, 1, 1, 2, 3, 4, 2, 0, 2, 0, 2, 0, 2, 0});
         },
         "sector 1 of cylinder 1 head 1 holds 256 bytes where the first holds 128"},
        {"MoreSectors",
         [](Bytes& b) {
             // The last track's sector count becomes 5, a fifth map entry is put after the four,
             // and one compressed record of 0x41 is added at the end.
             size_t last = TRACK + 3 * TRACK_LENGTH;
             b[last + 3] = 5;
             b.insert(b.begin() + static_cast<long>(last + 5 + 4), 5);
             b.insert(b.end(), {2, 0x41});
         },
         "cylinder 1 head 1 has 5 sectors where cylinder 0 head 0 has 4"},
        {"NoTracks", [](Bytes& b) { b.resize(TRACK); }, "it holds no sectors"},
    };
}

class BrokenImageDisk : public testing::TestWithParam<Broken> {};

// The undamaged container opens first, so the refusal comes from the damage alone.
TEST_P(BrokenImageDisk, IsRefusedWithWhatIsWrong)
{
    tool::TempDir dir;
    Bytes b = small_imd();
    {
        std::string whole = dir.file("whole.imd");
        tool::write_file(whole, b);
        Opened o(imd_source, whole, HOST_READ_ONLY);
        ASSERT_TRUE(o.ok) << o.why;
    }
    GetParam().damage(b);
    std::string path = dir.file("broken.imd");
    tool::write_file(path, b);
    Opened o(imd_source, path, HOST_READ_ONLY);
    // The reason must match exactly, byte numbers included.
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.why, GetParam().why);
}

// Each test takes the damage's name.
INSTANTIATE_TEST_SUITE_P(Containers, BrokenImageDisk, testing::ValuesIn(broken_imds()),
                         [](const testing::TestParamInfo<Broken>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A FAT16 disk of 8 MiB with the file in its first 2 MiB block, converted
// by qemu-img; read back by qemu-img as raw (the disk rounded up to its
// geometry, zeros past the raw image).
Bytes qemu_raw(const tool::TempDir& dir, const std::string& vhd)
{
    // qemu-img reads the vpc container out into raw; the output is removed so a later call starts
    // clean.
    std::string out = dir.file("qemu.raw");
    img::must_run({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, out});
    Bytes b = tool::read_file(out);
    std::remove(out.c_str());
    return b;
}

// The parameter is the vpc subformat qemu-img writes: fixed or dynamic.
class VirtualDisk : public testing::TestWithParam<const char*> {};

TEST_P(VirtualDisk, ReadsAsItsRawImageAndTakesWritesAnywhereAsQemuReadsThem)
{
    tool::TempDir dir;
    std::string raw_path = dir.file("disk.img"), path = dir.file("disk.vhd");
    // An 8 MiB FAT disk.
    img::must_run({"mkfs.fat", "-C", raw_path, "8192"});
    Bytes raw = tool::read_file(raw_path);
    img::must_run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", std::string("subformat=") + GetParam(),
                   raw_path, path});
    // Kept to tell how much a write made the file grow.
    uint64_t before_size = img::file_size(path);
    Opened o(vhd_source, path);
    ASSERT_TRUE(o.ok) << o.why;
    // The virtual disk may be larger than the raw image; the extra bytes read as zeros, so raw is
    // padded to match.
    ASSERT_GE(o.s.size, raw.size());
    raw.resize(static_cast<size_t>(o.s.size));
    ASSERT_TRUE(o.all() == raw);
    // A virtual disk has no sector flaws to report.
    EXPECT_EQ(o.s.ops->flaw, nullptr);

    // In the boot sector; past the end of the allocated sectors of the first
    // block; in a block never allocated, across two of its sectors; at the
    // disk's last bytes.
    const struct {
        uint64_t at;
        Bytes bytes;
    } writes[] = {
        {3, {'W', 'R', 'I', 'T', 'T', 'E', 'N'}},
        {(2u << 20) - 700, {1, 2, 3, 4}},
        {(5u << 20) + 510, {5, 6, 7, 8}},
        {o.s.size - 3, {9, 9, 9}},
    };
    // After each write, where gives the file offset of its first byte, and the file holds the
    // written bytes there, in a new block too.
    for (const auto& w : writes) {
        ASSERT_EQ(o.write(w.at, w.bytes), 0) << w.at;
        put(raw, w.at, w.bytes);
        uint64_t file_at = 0;
        ASSERT_TRUE(o.s.ops->where(o.s, w.at, &file_at));
        EXPECT_TRUE(img::read_at(path, file_at, w.bytes.size()) == w.bytes) << w.at;
    }
    EXPECT_TRUE(o.all() == raw);
    // qemu-img reads the same disk as the source does.
    EXPECT_TRUE(qemu_raw(dir, path) == raw);
    // A fixed disk never grows.
    if (std::string(GetParam()) == "fixed") {
        EXPECT_EQ(img::file_size(path), before_size);
    } else {
        // Two blocks allocated at the end, the footer moved after them.
        EXPECT_EQ(img::file_size(path), before_size + 2 * (512 + (2u << 20)));
        // The footer's copy at the end equals the copy at the start.
        EXPECT_TRUE(img::read_at(path, img::file_size(path) - 512, 512) == img::read_at(path, 0, 512));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, VirtualDisk, testing::Values("fixed", "dynamic"));

// 8192K disks; qemu-img reads back more than the raw image, so its output is cut to the raw size.
TEST_P(VirtualDisk, ASetOnVirtualDisksIsCheckedAndRepairedAsOnRawImages)
{
    std::string subformat = std::string("subformat=") + GetParam();
    expect_set_as_raw(
        "8192",
        [&](const std::string& from, const std::string& to) {
            img::must_run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", subformat, from, to});
        },
        [](const tool::TempDir& dir, const std::string& container, size_t size) {
            Bytes b = qemu_raw(dir, container);
            b.resize(size);  // past the raw image: the geometry's rounding
            return b;
        });
}

TEST(VirtualDisk, BrokenOrDifferencingDisksAreRefusedWithWhatIsWrong)
{
    tool::TempDir dir;
    std::string raw_path = dir.file("disk.img"), path = dir.file("disk.vhd");
    img::must_run({"mkfs.fat", "-C", raw_path, "4096"});
    img::must_run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", raw_path, path});
    const Bytes good = tool::read_file(path);
    // The footer copy that ends the file.
    const size_t end = good.size() - 512;
    // Writes v big-endian at the given byte.
    auto set_be32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // Fields changed, and the footers' checksums made right again.
    auto footer_field = [&](Bytes& b, size_t field, uint32_t v) {
        for (size_t f : {size_t{0}, end}) {
            set_be32(b, f + field, v);
            uint32_t sum = 0;
            for (size_t i = 0; i < 512; i++)
                sum += i >= 64 && i < 68 ? 0 : b[f + i];
            set_be32(b, f + 64, ~sum);
        }
    };
    // The same for the dynamic disk header, 1024 bytes at 512 with its checksum at 36.
    auto header_field = [&](Bytes& b, size_t field, uint32_t v) {
        set_be32(b, 512 + field, v);
        uint32_t sum = 0;
        for (size_t i = 0; i < 1024; i++)
            sum += i >= 36 && i < 40 ? 0 : b[512 + i];
        set_be32(b, 512 + 36, ~sum);
    };
    // The block allocation table follows the header: 512 + 1024 = 1536.
    const uint64_t table = 1536;
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string why;
    } cases[] = {
        {"unknown type", [&](Bytes& b) { footer_field(b, 60, 7); },
         "its footer gives a disk type that is neither fixed nor dynamic"},
        {"both footers' checksums", [&](Bytes& b) { b[end + 70] ^= 1; b[70] ^= 1; }, "its footer's checksum is wrong"},
        {"footer at the end", [&](Bytes& b) { b[end + 70] ^= 1; },
         "its footer at the end is damaged (the copy at the start is sound)"},
        {"header checksum", [&](Bytes& b) { b[512 + 100] ^= 1; }, "its dynamic disk header's checksum is wrong"},
        {"header cookie", [&](Bytes& b) { b[512] = 'X'; }, "its dynamic disk header is missing"},
        {"block size", [&](Bytes& b) { header_field(b, 32, 3000); },
         "its block size is not a power of two from 512 bytes to 256 MiB"},
        {"short table", [&](Bytes& b) { header_field(b, 28, 1); },
         "its block allocation table is shorter than the disk"},
        {"block outside", [&](Bytes& b) { set_be32(b, table, 0x00100000); },
         "block 0 lies at byte 536870912, outside the file's data"},
        {"block over the table", [&](Bytes& b) { set_be32(b, table, 2); }, "block 0 lies over the disk's header"},
        {"blocks shared",
         [&](Bytes& b) {
             // Entry 0 read big-endian and written into entry 1, so two blocks point at the same
             // sectors.
             uint32_t first = 0;
             for (int i = 0; i < 4; i++)
                 first = first << 8 | b[table + i];
             set_be32(b, table + 4, first);
         },
         "two blocks share the bytes at 2048"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        tool::write_file(path, b);
        Opened o(vhd_source, path, HOST_READ_ONLY);
        EXPECT_FALSE(o.ok);
        // Only the start must match; the reason may go on after it.
        EXPECT_EQ(o.why.substr(0, c.why.size()), c.why);
    }
}

}  // namespace

namespace {

// Files in formats the tool refuses: each is named, both a check and a repair stop with status 8,
// and no file is changed or added.
TEST(RefusedFormats, AreNamedAndNothingIsWrittenOrMade)
{
    tool::TempDir dir;
    img::must_run({"mkfs.fat", "-C", dir.file("disk.img"), "360"});
    for (const char* format : {"qcow2", "vmdk", "vdi"})
        img::must_run({"qemu-img", "convert", "-f", "raw", "-O", format, dir.file("disk.img"), dir.file(format)});
    // -k keeps disk.img beside the compressed copy.
    img::must_run({"gzip", "-k", dir.file("disk.img")});
    // qemu-img makes no differencing disk: a dynamic one's footers say it
    // is one, their checksums made right.
    img::must_run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", dir.file("disk.img"), dir.file("child.vhd")});
    // Turned into a differencing disk by hand below.
    Bytes child = tool::read_file(dir.file("child.vhd"));
    // Both footer copies, at the start and at the end.
    for (size_t footer : {size_t{0}, child.size() - 512}) {
        // The last byte of the big-endian disk type at 60; in the virtual hard disk format 4 marks
        // a differencing disk.
        child[footer + 63] = 4;
        // The checksum made right again, so the disk type alone is what gets it refused.
        uint32_t sum = 0;
        for (size_t i = 0; i < 512; i++)
            sum += i >= 64 && i < 68 ? 0 : child[footer + i];
        sum = ~sum;
        for (int i = 0; i < 4; i++)
            child[footer + 64 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
    }
    tool::write_file(dir.file("child.vhd"), child);
    // An empty archive: its end record alone.
    Bytes zip{'P', 'K', 5, 6};
    zip.resize(22);
    tool::write_file(dir.file("zip"), zip);
    const struct {
        const char* file;
        const char* name;
    } cases[] = {
        {"qcow2", "a qcow2 disk image"}, {"vmdk", "a VMDK disk image"}, {"vdi", "a VDI disk image"},
        {"disk.img.gz", "a gzip-compressed file"}, {"zip", "a ZIP archive"},
        {"child.vhd", "a differencing virtual hard disk (its parent disk holds the rest of its bytes)"},
    };
    // The folder before the runs, to show that no run adds a file.
    std::vector<std::string> listed = files_in(dir.path);
    for (const auto& c : cases) {
        Bytes before = tool::read_file(dir.file(c.file));
        // -n and -v print the same refusal and end the same way.
        for (const char* mode : {"-n", "-v"}) {
            tool::Result r = tool::run_set({mode, c.file}, dir.path);
            EXPECT_EQ(r.out, std::string(" Error: Image ") + c.file + " is " + c.name +
                                 ", which plomek-set does not read: convert it to a raw image first; "
                                 "nothing was written.\n");
            EXPECT_EQ(r.status, 8);
        }
        EXPECT_TRUE(tool::read_file(dir.file(c.file)) == before) << c.file;
    }
    EXPECT_EQ(files_in(dir.path), listed);
}

}  // namespace

namespace {

// The README's worked example, on the bundled ImageDisk floppies.
TEST(ImageDisk, TheBundledFloppiesAreCheckedThenRepairedAsTheRawOnes)
{
    // The two bundled containers and their raw images side by side in one folder.
    tool::TempDir dir;
    for (const char* disk : {"disk1.imd", "disk2.imd", "disk1.img", "disk2.img"})
        tool::write_file(dir.file(disk), tool::read_file(PLOMEK_SOURCE_DIR "/examples/images/" + std::string(disk)));
    // A check gives both offsets: the record at image offset 4182 lies at container offset 2749.
    tool::Result check = tool::run_set({"-nv", "disk1.imd", "disk2.imd"}, dir.path);
    EXPECT_EQ(check.out,
              "Starting with Volume 1 of file disk1.imd:/DATA.SER\n"
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 1 (disk1.imd:/DATA.SER), item record at offset 86 (image offset 4182, container offset 2749): tag \"LEDGR\" -> \"\", name \"ledger-2027\" -> \"LEDGR\".\n"
              "Continuing with Volume 2 of file disk2.imd:/DATA.SER\n"
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 2 (disk2.imd:/DATA.SER), item record at offset 88 (image offset 4184, container offset 2751): tag \"ab\" -> \"\", name \"draft\" -> \"draft\".\n"
              " Would fix-up error in object 2 of serial file.\n"
              "   Volume 2 (disk2.imd:/DATA.SER), item record at offset 144 (image offset 4240, container offset 2807): tag \"NOTES\" -> \"\", name \"memo-2027\" -> \"NOTES\".\n"
              "Finished successfully , file was not modified.\n");
    // Status 4 after a check that found records to repair; 1 after a repair that wrote them.
    EXPECT_EQ(check.status, 4);
    tool::Result repair = tool::run_set({"disk1.imd", "disk2.imd"}, dir.path);
    EXPECT_EQ(repair.out,
              "Starting with Volume 1 of file disk1.imd:/DATA.SER\n"
              " Successfully fixed-up error in object 1 of serial file.\n"
              "Continuing with Volume 2 of file disk2.imd:/DATA.SER\n"
              " Successfully fixed-up error in object 1 of serial file.\n"
              " Successfully fixed-up error in object 2 of serial file.\n"
              "Finished successfully , file was modified.\n");
    EXPECT_EQ(repair.status, 1);
    // The raw images are repaired too, so each container can be compared with them.
    ASSERT_EQ(tool::run_set({"disk1.img", "disk2.img"}, dir.path).status, 1);
    // dsktrans reads each repaired container as the repaired raw image.
    for (const char* disk : {"disk1", "disk2"})
        EXPECT_TRUE(dsktrans_raw(dir, dir.file(disk + std::string(".imd")), "imd") ==
                    tool::read_file(dir.file(disk + std::string(".img"))))
            << disk;
}

}  // namespace

#include "image/lzhuf.h"
#include "image/teledisk.h"

// The TeleDisk source table, driven directly as the other two are.
extern const SourceOps td0_source;

namespace {

// dsktrans writes TeleDisk files uncoded ("TD"): the same file with
// everything after its header coded ("td"), its header's CRC made anew.
Bytes to_advanced(const Bytes& normal)
{
    // Codes every byte after the 12-byte header; coded and size come back from lzhuf_encode, and
    // coded is freed below.
    uint8_t* coded = nullptr;
    size_t size = 0;
    EXPECT_TRUE(lzhuf_encode(normal.data() + 12, normal.size() - 12, &coded, &size));
    // Sized once: GCC's -Warray-bounds misreads an insert after 12 bytes.
    Bytes b(12 + size);
    std::copy(normal.begin(), normal.begin() + 12, b.begin());
    std::copy(coded, coded + size, b.begin() + 12);
    std::free(coded);
    // The lowercase signature marks the coded file; the header's CRC covers its first 10 bytes and
    // is stored low byte first.
    b[0] = 't';
    b[1] = 'd';
    uint16_t crc = teledisk_crc(b.data(), 10);
    b[10] = static_cast<uint8_t>(crc);
    b[11] = static_cast<uint8_t>(crc >> 8);
    return b;
}

// With a comment block, which a rewrite keeps as it was.
void to_tele(const std::string& from, const std::string& to, bool advanced)
{
    // -comment gives the file a comment block, which a rewrite must keep.
    img::must_run({"dsktrans", "-itype", "raw", "-otype", "tele", "-comment", "kept as it was", from, to});
    if (advanced)
        tool::write_file(to, to_advanced(tool::read_file(to)));
}

// The parameter chooses an uncoded file (false) or a coded one (true).
class TeleDisk : public testing::TestWithParam<bool> {};

TEST_P(TeleDisk, AFloppyReadsAsItsRawImageAndAWriteRewritesItInItsMode)
{
    const bool advanced = GetParam();
    tool::TempDir dir;
    Bytes raw = fat_floppy(dir, "1440");
    tool::write_file(dir.file("in.img"), raw);
    std::string path = dir.file("f.td0");
    to_tele(dir.file("in.img"), path, advanced);
    // Before any write, dsktrans reads the container as the raw image.
    EXPECT_TRUE(dsktrans_raw(dir, path, "tele") == raw) << "dsktrans does not read the container back";
    Bytes before = tool::read_file(path);
    {
        // Its own block, so the rewritten file is in place before the checks below read it.
        Opened o(td0_source, path);
        ASSERT_TRUE(o.ok) << o.why;
        EXPECT_EQ(o.s.size, raw.size());
        EXPECT_TRUE(o.all() == raw);
        // The OEM name of the boot sector, and a sector of zeros, stored
        // as a pattern; the second write spans two sectors.
        const Bytes a{'T', 'E', 'L', 'E'}, b{7, 7, 7, 7, 7, 7};
        ASSERT_EQ(o.write(3, a), 0);
        // raw.size() / 2 is 737280, the start of sector 1440; three bytes land on each side of
        // that boundary.
        ASSERT_EQ(o.write(raw.size() / 2 - 3, b), 0);
        put(raw, 3, a);
        put(raw, raw.size() / 2 - 3, b);
        EXPECT_TRUE(o.all() == raw);
        uint64_t at = 0;
        // Only an uncoded file has a place for a byte; where fails for a coded one, all of whose
        // bytes are coded.
        EXPECT_EQ(o.s.ops->where(o.s, 3, &at) != 0, !advanced);
        if (!advanced) {
            EXPECT_TRUE(img::read_at(path, at, 4) == a);
        }
    }
    Bytes after = tool::read_file(path);
    // The header; uncoded, the comment block after it too.
    size_t kept = advanced ? 12 : 12 + 10 + std::string("kept as it was").size();
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(kept), after.begin()))
        << "the header or the comment changed";
    EXPECT_TRUE(dsktrans_raw(dir, path, "tele") == raw);
    // The rewrite leaves no new file beside the container.
    EXPECT_FALSE(std::ifstream(path + ".plomek-new").good());
}

// The tests are named Normal and Advanced.
INSTANTIATE_TEST_SUITE_P(Containers, TeleDisk, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Advanced" : "Normal"; });

// A coded file never gives an offset; an uncoded one gives offsets once a run has written the
// record.
TEST_P(TeleDisk, ASetOnTeleDiskFloppiesIsCheckedAndRepairedAsOnRawImages)
{
    const bool advanced = GetParam();
    expect_set_as_raw(
        "360", [&](const std::string& from, const std::string& to) { to_tele(from, to, advanced); },
        [](const tool::TempDir& dir, const std::string& container, size_t) {
            return dsktrans_raw(dir, container, "tele");
        },
        advanced ? Offsets::NEVER : Offsets::ONCE_WRITTEN);
}

TEST(TeleDisk, BrokenContainersAreRefusedWithWhatIsWrong)
{
    tool::TempDir dir;
    tool::write_file(dir.file("in.img"), patterned_disk());
    // ibm360 names the format, since the patterned disk has no FAT boot sector.
    img::must_run({"dsktrans", "-itype", "raw", "-otype", "tele", "-format", "ibm360", dir.file("in.img"), dir.file("good")});
    const Bytes good = tool::read_file(dir.file("good"));
    // The first track's header at 12, its first sector's header at 16 and
    // data block at 22.
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string why;
    } cases[] = {
        {"cut in the first track", [](Bytes& b) { b.resize(26); }, "the data block at byte 22 runs past the end"},
        // The end of the image: a track header of 255 sectors.
        {"no end of image", [](Bytes& b) { b.resize(b.size() - 4); },
         "it ends at byte " + std::to_string(good.size() - 4) + ", before its last track"},
        {"unknown method", [](Bytes& b) { b[24] = 3; }, "the data block at byte 22 has method 3"},
        {"size code 7", [](Bytes& b) { b[19] = 7; }, "the sector at byte 16 has size code 7"},
        {"head 2", [](Bytes& b) { b[14] = 2; }, "the track at byte 12 names head 2"},
        {"sector twice", [](Bytes& b) { b[18] = 2; }, "cylinder 0 head 0 holds sector 2 twice"},
    };
    // Each case damages a fresh copy of the good file and opens it read-only; the reason must
    // start with the expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        tool::write_file(dir.file("broken"), b);
        Opened o(td0_source, dir.file("broken"), HOST_READ_ONLY);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.why.substr(0, c.why.size()), c.why);
    }
}

// A run with an undo journal over the bundled set kept in each kind of
// container, then --revert: the disk inside is the original again, byte for
// byte, read back by the container's own tool. A container written in place
// (ImageDisk, a virtual disk) is then the very file it was; a TeleDisk file
// rewritten by the run keeps the sectors it stored raw.
TEST(UndoContainers, RevertGivesBackTheDiskInsideEveryContainer)
{
    // The bundled raw images are the disks every container is made from, and what each must read
    // as after the revert.
    tool::TempDir dir;
    std::vector<Bytes> raws;
    for (const char* disk : {"disk1.img", "disk2.img"}) {
        raws.push_back(tool::read_file(PLOMEK_SOURCE_DIR "/examples/images/" + std::string(disk)));
        tool::write_file(dir.file(disk), raws.back());
    }
    // How each kind of container is made and read back, and whether after the revert the file
    // itself is expected to be the same bytes as before the run.
    const struct {
        const char* kind;
        std::function<void(const std::string&, const std::string&)> make;
        std::function<Bytes(const std::string&)> read_back;
        bool same_file;
    } kinds[] = {
        {"imd", to_imd, [&](const std::string& c) { return dsktrans_raw(dir, c, "imd"); }, true},
        {"td0", [](const std::string& from, const std::string& to) { to_tele(from, to, true); },
         [&](const std::string& c) { return dsktrans_raw(dir, c, "tele"); }, false},
        {"vhd",
         [](const std::string& from, const std::string& to) {
             img::must_run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", from, to});
         },
         [&](const std::string& c) {
             Bytes b = qemu_raw(dir, c);
             // Cut to the raw size, as qemu-img reads back more.
             b.resize(raws[0].size());
             return b;
         },
         true},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        std::vector<std::string> names;
        std::vector<Bytes> before;
        for (int n = 1; n <= 2; n++) {
            names.push_back("disk" + std::to_string(n) + "." + k.kind);
            // Both disks made into containers of this kind, their bytes kept.
            k.make(dir.file("disk" + std::to_string(n) + ".img"), dir.file(names.back()));
            before.push_back(tool::read_file(dir.file(names.back())));
        }
        std::string journal = std::string("run-") + k.kind + ".undo";
        // A repair that keeps an undo journal must end with status 1.
        tool::Result run = tool::run_set({"--undo", journal, names[0], names[1]}, dir.path);
        ASSERT_EQ(run.status, 1) << run.out;
        // The disk inside must have changed, or the revert proves nothing.
        EXPECT_FALSE(k.read_back(dir.file(names[0])) == raws[0]) << "the run repaired nothing";
        tool::Result back = tool::run_set({"--revert", journal}, dir.path);
        EXPECT_EQ(back.status, 1) << back.out;
        // Three writes: one record repaired on the first disk and two on the second.
        EXPECT_NE(back.out.find("Finished successfully , 3 writes were reverted.\n"), std::string::npos) << back.out;
        for (int v = 0; v < 2; v++) {
            EXPECT_TRUE(k.read_back(dir.file(names[v])) == raws[v]) << names[v];
            if (k.same_file) {
                // A container written in place is then byte for byte the file it was before the
                // run.
                EXPECT_TRUE(tool::read_file(dir.file(names[v])) == before[v]) << names[v];
            }
        }
        // A second revert of the same journal ends with status 0, not 1.
        tool::Result again = tool::run_set({"--revert", journal}, dir.path);
        EXPECT_EQ(again.status, 0) << again.out;
    }
}

}  // namespace
