// plomek-set over partitioned disks: MBRs with logical partitions behind
// extended boot records, and GPTs, written here byte by byte (no
// partitioning tool is at hand), their file systems made by mkfs.fat at
// the partitions' offsets and filled by mtools, which read the partitions
// back at the same offsets: a layout the real tools agree with.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/run_tool.h"
#include "support/tool_image.h"

using ser::Bytes;

namespace {

constexpr uint64_t SECTOR = 512;

// A one-volume serial file holding two items that the repair rewrites.
Bytes defective(uint8_t mark)
{
    ser::File f;
    f.volume_header(1, 1).object(3).item(0, "TAGX", "first").item(40, ".", "clean");
    f.item(0, std::string(1, static_cast<char>('A' + mark % 20)), "second");
    return f.bytes;
}

std::string mtools_at(const std::string& image, uint64_t sector)
{
    return image + "@@" + std::to_string(sector * SECTOR);
}

// A FAT12 of kib KiB at first_sector, holding files (path, bytes).
void make_fat(const std::string& image, uint64_t first_sector, uint32_t kib,
              const std::vector<std::pair<std::string, Bytes>>& files = {})
{
    img::must_run({"mkfs.fat", "-F", "12", "--offset", std::to_string(first_sector), image, std::to_string(kib)});
    tool::TempDir tmp;
    for (const auto& [path, bytes] : files) {
        size_t slash = path.rfind('/');
        if (slash != 0)
            img::must_run({"mmd", "-i", mtools_at(image, first_sector), "::" + path.substr(0, slash)});
        tool::write_file(tmp.file("in"), bytes);
        img::must_run({"mcopy", "-i", mtools_at(image, first_sector), tmp.file("in"), "::" + path});
    }
}

Bytes read_back(const std::string& image, uint64_t first_sector, const std::string& path)
{
    tool::TempDir tmp;
    img::must_run({"mcopy", "-i", mtools_at(image, first_sector), "::" + path, tmp.file("out")});
    return tool::read_file(tmp.file("out"));
}

// One table entry (a primary one, or one of an extended boot record).
Bytes table_entry(uint8_t type, uint32_t first, uint32_t count)
{
    // CHS fields say "beyond what CHS can address": the LBA fields rule.
    Bytes e{0, 0xFE, 0xFF, 0xFF, type, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    ser::put32(e, 8, first);
    ser::put32(e, 12, count);
    return e;
}

// An extended boot record at sector at: its logical partition, counted
// from the record, and the link to the next record, counted from the
// extended partition's start (a count of 0: none).
void write_ebr(const std::string& image, uint64_t at, const img::Partition& logical, const img::Partition& next)
{
    Bytes ebr(512, 0);
    Bytes a = table_entry(logical.type, logical.first_sector, logical.sectors);
    Bytes b = table_entry(next.type, next.first_sector, next.sectors);
    std::copy(a.begin(), a.end(), ebr.begin() + 446);
    std::copy(b.begin(), b.end(), ebr.begin() + 462);
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    img::write_at(image, at * SECTOR, ebr);
}

// The CRC-32 of IEEE 802.3, as the GPT keeps it, one bit at a time.
uint32_t crc32(const Bytes& b)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put64(Bytes& b, size_t at, uint64_t v)
{
    ser::put32(b, at, static_cast<uint32_t>(v));
    ser::put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Type GUIDs as they lie on disk.
const Bytes BASIC_DATA{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                       0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const Bytes EFI_SYSTEM{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                       0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const Bytes LINUX_DATA{0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                       0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

struct GptPart {
    Bytes type;
    uint64_t first, last;  // sectors, the last one included
};

// A disk of sectors sectors with a protective MBR, a GPT header at sector 1
// and 128 entries from sector 2 (no backup: nothing here reads one).
void write_gpt_image(const std::string& image, uint64_t sectors, const std::vector<GptPart>& parts)
{
    img::write_mbr_image(image, sectors * SECTOR, {{0xEE, 1, static_cast<uint32_t>(sectors - 1)}});
    Bytes entries(128 * 128, 0);
    for (size_t i = 0; i < parts.size(); i++) {
        std::copy(parts[i].type.begin(), parts[i].type.end(), entries.begin() + 128 * i);
        entries[128 * i + 16] = static_cast<uint8_t>(i + 1);  // a unique GUID of sorts
        put64(entries, 128 * i + 32, parts[i].first);
        put64(entries, 128 * i + 40, parts[i].last);
    }
    Bytes h(92, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    ser::put32(h, 8, 0x00010000);
    ser::put32(h, 12, 92);
    put64(h, 24, 1);
    put64(h, 32, sectors - 1);
    put64(h, 40, 34);
    put64(h, 48, sectors - 34);
    put64(h, 72, 2);
    ser::put32(h, 80, 128);
    ser::put32(h, 84, 128);
    ser::put32(h, 88, crc32(entries));
    ser::put32(h, 16, crc32(h));
    img::write_at(image, SECTOR, h);
    img::write_at(image, 2 * SECTOR, entries);
}

// What plomek-set prints for the file as a plain file, with options.
tool::Result plain_run(const Bytes& file, const std::vector<std::string>& options = {})
{
    tool::TempDir dir;
    tool::write_file(dir.file("DATA.SER"), file);
    std::vector<std::string> args = options;
    args.push_back(dir.file("DATA.SER"));
    return tool::run_set(args);
}

std::string damaged(const std::string& image, const std::string& why)
{
    return " Error: Image " + image + " is damaged: " + why + "; nothing was written.\n";
}

// A file system that lies inside another partition, over the table or past
// the disk's end could have a repair write into what is not its own: the
// table is refused, and nothing is written.
TEST(Partitions, ATableWhosePartitionsOverlapIsRefusedBeforeAnyWrite)
{
    struct Case {
        const char* name;
        std::vector<img::Partition> table;
        uint64_t fat_at;   // where the FAT with DATA.SER is made
        uint64_t sectors;  // of the disk
        const char* why;
    };
    const Case cases[] = {
        {"inside another", {{0x06, 64, 8192}, {0x01, 2048, 2048}}, 2048, 8256,
         "partition 1 and partition 2 overlap"},
        {"over the MBR", {{0x83, 0, 64}, {0x01, 64, 2048}}, 64, 2112, "partition 1 lies over the partition table"},
        {"past the end", {{0x01, 64, 4096}}, 64, 2112, "partition 1 runs past the end of the image"},
        {"extended over a primary", {{0x01, 64, 2048}, {0x05, 1024, 4096}}, 64, 5120,
         "partition 1 and partition 2 overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool::TempDir dir;
        std::string image = dir.file("disk.img");
        img::write_mbr_image(image, c.sectors * SECTOR, c.table);
        make_fat(image, c.fat_at, 1024, {{"/DATA.SER", defective(1)}});
        Bytes before = tool::read_file(image);
        tool::Result r = tool::run_set({image});
        EXPECT_EQ(r.out, damaged(image, c.why));
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(tool::read_file(image), before);
    }
}

// FAT-typed partitions that are unformatted or hold another file system are
// left alone (said under -v); the file is found in the one that holds FAT.
// The sector size is the table's, one for every partition: counted in
// 4096-byte sectors, partition 1 would start where partition 2's boot
// sector (of 4096-byte sectors) lies.
TEST(Partitions, PartitionsWithoutFatAreLeftAloneAndTheFileFoundInTheOneWithFat)
{
    tool::TempDir dir;
    std::string image = dir.file("disk.img");
    img::write_mbr_image(image, 8192 * SECTOR, {{0x06, 64, 64}, {0x0B, 128, 384}, {0x0C, 512, 4096}});
    Bytes exfat(512, 0);
    exfat[0] = 0xEB, exfat[1] = 0x76, exfat[2] = 0x90;
    std::memcpy(exfat.data() + 3, "EXFAT   ", 8);
    exfat[510] = 0x55, exfat[511] = 0xAA;
    img::write_at(image, 128 * SECTOR, exfat);
    img::must_run({"mkfs.fat", "-S", "4096", "-s", "1", "--offset", "64", image, "2048"});
    Bytes file = defective(2);
    tool::TempDir tmp;
    tool::write_file(tmp.file("in"), file);
    img::must_run({"mcopy", "-i", mtools_at(image, 512), tmp.file("in"), "::/DATA.SER"});
    Bytes before = tool::read_file(image);

    tool::Result told = tool::run_set({"-v", "-n", image});
    EXPECT_EQ(told.out.substr(0, told.out.find('\n') + 1),
              " Image " + image + ": no FAT file system in partition 1 (no file system), partition 2 (exFAT); left alone.\n");
    tool::Result plain = plain_run(file);
    tool::Result r = tool::run_set({image});
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.status, 1);
    Bytes after = tool::read_file(image);
    // Nothing but partition 2 changed, and it is clean and holds the repair.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512 * SECTOR, before.begin()));
    EXPECT_EQ(img::fsck_complaints(image, 512 * SECTOR, 4096 * SECTOR), "");
    EXPECT_NE(read_back(image, 512, "/DATA.SER"), file);
}

// A FAT boot sector that is there and broken is damage, not something else.
TEST(Partitions, AFatTypedPartitionWithABrokenFatBootSectorIsRefused)
{
    tool::TempDir dir;
    std::string image = dir.file("disk.img");
    img::write_mbr_image(image, 4160 * SECTOR, {{0x06, 64, 2048}, {0x01, 2112, 2048}});
    make_fat(image, 64, 1024);
    make_fat(image, 2112, 1024, {{"/DATA.SER", defective(3)}});
    img::write_at(image, 64 * SECTOR + 11, Bytes(14, 0));  // the parameter block, gone
    Bytes before = tool::read_file(image);
    tool::Result r = tool::run_set({image});
    EXPECT_EQ(r.out, damaged(image, "the FAT boot sector of partition 1 is broken"));
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(tool::read_file(image), before);
}

// With /DATA.SER in two partitions, --name N:/DATA.SER picks partition N,
// and the line for several candidates shows that form.
TEST(Partitions, NameWithAPartitionNumberPicksThatPartition)
{
    tool::TempDir dir;
    std::string image = dir.file("disk.img");
    img::write_mbr_image(image, 4160 * SECTOR, {{0x01, 64, 2048}, {0x01, 2112, 2048}});
    Bytes one = defective(4), two = defective(5);
    make_fat(image, 64, 1024, {{"/DATA.SER", one}});
    make_fat(image, 2112, 1024, {{"/DATA.SER", two}});
    Bytes before = tool::read_file(image);
    const std::string several = " Error: Image " + image + " holds several .SER files: " + image + ":1:/DATA.SER, " +
                                image + ":2:/DATA.SER; name one with --name, as in --name 1:/DATA.SER.\n";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const Case refused[] = {
        {{}, several},
        {{"--name", "/DATA.SER"}, several},
        {{"--name", "3:/DATA.SER"}, " Error: Image " + image + " holds no file 3:/DATA.SER.\n"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = c.options;
        args.push_back(image);
        tool::Result r = tool::run_set(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(tool::read_file(image), before);
    }
    tool::Result plain = plain_run(two);
    tool::Result r = tool::run_set({"--name", "2:/data.ser", image});
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_back(image, 64, "/DATA.SER"), one);
    EXPECT_NE(read_back(image, 2112, "/DATA.SER"), two);
    EXPECT_EQ(img::fsck_complaints(image, 2112 * SECTOR, 2048 * SECTOR), "");
}

// A DOS hard disk's second drive: logical partitions behind a chain of
// extended boot records, numbered 5 and up.
TEST(Partitions, LogicalPartitionsAreReadThroughTheChainOfExtendedBootRecords)
{
    for (uint8_t extended : {0x05, 0x0F, 0x85}) {
        SCOPED_TRACE(int(extended));
        tool::TempDir dir;
        std::string image = dir.file("disk.img");
        // Partition 2 is extended, from sector 2112: logical 5 at 2176, the
        // next record at 4224 and logical 6 at 4288.
        img::write_mbr_image(image, 6400 * SECTOR, {{0x06, 64, 2048}, {extended, 2112, 4288}});
        write_ebr(image, 2112, {0x01, 64, 2048}, {0x05, 2112, 2176});
        write_ebr(image, 4224, {0x01, 64, 2048}, {0, 0, 0});
        make_fat(image, 64, 1024, {{"/README.TXT", Bytes(100, 'r')}});
        make_fat(image, 2176, 1024, {{"/OTHER.TXT", Bytes(100, 'o')}});
        Bytes file = defective(6);
        make_fat(image, 4288, 1024, {{"/DIR/DATA.SER", file}});
        tool::Result plain = plain_run(file);
        tool::Result r = tool::run_set({image});
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(read_back(image, 4288, "/DIR/DATA.SER"), file);
        EXPECT_EQ(read_back(image, 2176, "/OTHER.TXT"), Bytes(100, 'o'));
        EXPECT_EQ(img::fsck_complaints(image, 4288 * SECTOR, 2048 * SECTOR), "");
        // Named by its number, as every line names it.
        tool::Result named = tool::run_set({"-n", "--name", "6:/DIR/DATA.SER", image});
        EXPECT_EQ(named.status, 0) << named.out;
    }
}

// A chain that loops, or a logical partition that leaves its extended
// partition, is refused.
TEST(Partitions, AChainOfExtendedBootRecordsThatLoopsOrLeavesItsPartitionIsRefused)
{
    struct Case {
        const char* name;
        img::Partition second_link;  // of the record at 4224
        img::Partition second_logical;
        const char* why;
    };
    const Case cases[] = {
        {"loop", {0x05, 0, 2048}, {0x01, 64, 2048}, "its chain of extended boot records runs in a loop"},
        {"outside", {0, 0, 0}, {0x01, 64, 4096}, "partition 6 lies outside its extended partition"},
        {"over its record", {0, 0, 0}, {0x01, 0, 2048}, "partition 6 lies over an extended boot record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool::TempDir dir;
        std::string image = dir.file("disk.img");
        img::write_mbr_image(image, 8192 * SECTOR, {{0x0F, 2112, 4288}});
        write_ebr(image, 2112, {0x01, 64, 2048}, {0x05, 2112, 2176});
        write_ebr(image, 4224, c.second_logical, c.second_link);
        make_fat(image, 2176, 1024, {{"/DATA.SER", defective(7)}});
        Bytes before = tool::read_file(image);
        tool::Result r = tool::run_set({image});
        EXPECT_EQ(r.out, damaged(image, c.why));
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(tool::read_file(image), before);
    }
}

// A GPT's FAT file systems lie in basic-data and EFI-system partitions,
// numbered from 1; a header or an entry array that fails its CRC is refused.
TEST(Partitions, AGptIsReadWhenItsCrcsHold)
{
    tool::TempDir dir;
    std::string image = dir.file("disk.img");
    write_gpt_image(image, 8192,
                    {{EFI_SYSTEM, 64, 2111}, {LINUX_DATA, 2112, 2175}, {BASIC_DATA, 4096, 6143}});
    make_fat(image, 64, 1024, {{"/BOOT.SER", defective(8)}});
    Bytes file = defective(9);
    make_fat(image, 4096, 1024, {{"/DATA.SER", file}});
    Bytes before = tool::read_file(image);

    tool::Result several = tool::run_set({"-n", image});
    EXPECT_EQ(several.out, " Error: Image " + image + " holds several .SER files: " + image + ":1:/BOOT.SER, " +
                               image + ":3:/DATA.SER; name one with --name, as in --name 1:/BOOT.SER.\n");
    for (const auto& [at, why] : std::vector<std::pair<uint64_t, std::string>>{
             {SECTOR + 60, "its GPT header fails its CRC check"},  // in the disk's GUID
             {2 * SECTOR + 2 * 128 + 60, "its GPT partition entries fail their CRC check"}}) {
        SCOPED_TRACE(why);
        tool::TempDir copy;
        std::string bad = copy.file("bad.img");
        Bytes b = before;
        b[at] ^= 0x40;
        tool::write_file(bad, b);
        tool::Result r = tool::run_set({"--name", "3:/DATA.SER", bad});
        EXPECT_EQ(r.out, damaged(bad, why));
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(tool::read_file(bad), b);
    }
    tool::Result plain = plain_run(file);
    tool::Result r = tool::run_set({"--name", "3:/DATA.SER", image});
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_back(image, 4096, "/DATA.SER"), file);
    EXPECT_EQ(img::fsck_complaints(image, 4096 * SECTOR, 2048 * SECTOR), "");
}

// Disk images with no FAT file system are walked as files and refused by
// the walk; plomek-set then says what the image holds, and plomek that
// plomek-set reads the file inside an image.
TEST(Partitions, ADiskImageWithNoFatIsSaidToBeOne)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* holds;
    };
    auto exfat_in = [](const std::string& image, uint64_t at) {
        Bytes b(512, 0);
        b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
        std::memcpy(b.data() + 3, "EXFAT   ", 8);
        b[510] = 0x55, b[511] = 0xAA;
        img::write_at(image, at, b);
    };
    const Case cases[] = {
        {"linux", [](const std::string& p) { img::write_mbr_image(p, 2112 * SECTOR, {{0x83, 64, 2048}}); },
         "type 83h in partition 1"},
        {"exfat",
         [&](const std::string& p) {
             img::write_mbr_image(p, 2112 * SECTOR, {{0x07, 64, 2048}});
             exfat_in(p, 64 * SECTOR);
         },
         "exFAT in partition 1"},
        {"extended only",
         [](const std::string& p) {
             img::write_mbr_image(p, 2112 * SECTOR, {{0x05, 64, 2048}});
             write_ebr(p, 64, {0, 0, 0}, {0, 0, 0});
         },
         "no partition in its table"},
        {"gpt", [](const std::string& p) { write_gpt_image(p, 4096, {{LINUX_DATA, 64, 2111}}); },
         "another type in partition 1"},
        {"no jump",
         [](const std::string& p) {
             img::must_run({"mkfs.fat", "-C", p, "1440"});
             img::write_at(p, 0, {0, 0, 0});
         },
         "a FAT boot sector with no jump instruction"},
        {"exfat disk", [&](const std::string& p) {
             img::write_mbr_image(p, 2048 * SECTOR, {});
             exfat_in(p, 0);
         },
         "exFAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool::TempDir dir;
        std::string image = dir.file("disk.img");
        c.make(image);
        Bytes before = tool::read_file(image);
        tool::Result set = tool::run_set({image});
        tool::Result plomek = tool::run({image});
        // The walk's own line first, as for any file that is no serial file.
        size_t end = set.out.find('\n') + 1;
        std::string walk_line = set.out.substr(0, end);
        EXPECT_TRUE(walk_line == "File \"" + image + "\" is not a SERIAL file.\n" ||
                    walk_line == "SERIAL file \"" + image + "\" has bad record format.\n")
            << walk_line;
        EXPECT_EQ(set.out.substr(end), "   (a disk image with no FAT file system: " + std::string(c.holds) +
                                           ")\nWARNING : Quitting due to error, file was unchanged.\n");
        EXPECT_EQ(set.status, 4);
        EXPECT_EQ(plomek.out, walk_line + "   (a disk image: plomek-set reads the serial file inside it)\n" +
                                  "WARNING : Quitting due to error, file was unchanged.\n");
        EXPECT_EQ(plomek.status, 4);
        EXPECT_EQ(tool::read_file(image), before);
    }
    // An image plomek-set reads gets the line from plomek too; a file that
    // is no disk image does not. A disk too large for a volume gets the line
    // after the walk's refusal of its size: plomek-set's after the system's
    // reason when the host refuses it (beyond 4 GiB), plomek's when the
    // walk itself does (4,294,967,293 bytes and up).
    tool::TempDir dir;
    for (uint64_t size : {4294967294ull, 4608000000ull}) {
        std::string large = dir.file("large.img");
        write_gpt_image(large, size / SECTOR, {{LINUX_DATA, 64, 8000000}});
        img::write_at(large, size - 1, {0});
        bool host_refuses = size > 0xFFFFFFFFull;
        tool::Result set = tool::run_set({large});
        std::string reason;
        if (host_refuses) {
            // The system's reason, in its own words: one line in parentheses.
            size_t from = set.out.find('\n') + 1;
            reason = set.out.substr(from, set.out.find('\n', from) + 1 - from);
            EXPECT_EQ(reason.substr(0, 4), "   (");
#ifndef PLOMEK_TARGET_WINDOWS
            EXPECT_EQ(reason, std::string("   (") + std::strerror(EFBIG) + ")\n");
#endif
        }
        EXPECT_EQ(set.out, " Error accessing file " + large + ".\n" + reason +
                               "   (a disk image with no FAT file system: another type in partition 1)\n");
        EXPECT_EQ(set.status, 8);
        if (!host_refuses) {
            EXPECT_EQ(tool::run({large}).out, " Error accessing file " + large +
                                                  ".\n   (a disk image: plomek-set reads the serial file inside it)\n");
        }
    }
    img::must_run({"mkfs.fat", "-C", dir.file("floppy.img"), "1440"});
    EXPECT_NE(tool::run({dir.file("floppy.img")}).out.find("   (a disk image: plomek-set reads"), std::string::npos);
    tool::write_file(dir.file("notes.txt"), Bytes(2048, 'n'));
    EXPECT_EQ(tool::run({dir.file("notes.txt")}).out.find("disk image"), std::string::npos);
}

}  // namespace
