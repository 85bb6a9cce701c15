// The walk of one volume, end to end on the real binary: what it prints, how
// it exits, and that it leaves the file's bytes alone when nothing needs a
// repair. Expected texts write the file's path as "@".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_tool.h"

using ser::Bytes;
using ser::File;

namespace {

const std::string OK = "Finished successfully , file was not modified.\n";
const std::string WARN = "WARNING : Quitting due to error, file was unchanged.\n";
const std::string BAD = "SERIAL file \"@\" has bad record format.\n" + WARN;
const std::string NOT_SERIAL = "File \"@\" is not a SERIAL file.\n" + WARN;
const std::string WRONG_VOLUME = "File \"@\" is wrong volume , need Vol #1.\n" + WARN;
const std::string ACCESS = " Error accessing file @.\n";
// A continued volume 1 that needs volume 2, run with no terminal.
const std::string NEXT_VOLUME =
    "Mount Volume 2 of file @\a\n"
    "  Strike any key to continue ...  Ctrl-C quits\n"
    " Error: No keyboard to answer the prompt (no terminal); quitting.\n";

// A record header of length 3. Placed after the point where the walk must
// stop, it turns a walk that goes too far into a format error.
const Bytes TRAP = {0x09, 0x00, 0x03, 0x00};

// A record of an uninterpreted type whose body leaves 0xFF in the first 24
// bytes of the buffer, for a following short body to pick up if it could.
File& stale(File& f)
{
    return f.record(9, 28, Bytes(24, 0xFF));
}

std::string expand(const std::string& text, const std::string& path)
{
    std::string out;
    for (char c : text)
        out += c == '@' ? path : std::string(1, c);
    return out;
}

void expect_run(const std::vector<std::string>& args, const std::string& path,
                const std::string& out, int status)
{
    auto r = tool::run(args);
    EXPECT_EQ(r.out, expand(out, path));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
}

void expect_walk(const std::string& path, const Bytes& bytes, const std::string& out, int status)
{
    tool::write_file(path, bytes);
    expect_run({path}, path, out, status);
    EXPECT_TRUE(tool::read_file(path) == bytes) << "the file was changed";
}

struct Case {
    std::string name;
    Bytes bytes;
    std::string out;
    int status;
};

Bytes read_prefix(const std::string& path, size_t n)
{
    Bytes b(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(in.gcount()));
    return b;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

File item_after_odd_record(uint16_t continued, uint32_t data_length)
{
    // An item record of odd length (body of 15 bytes, empty name) that ends
    // the file, its pad byte missing.
    File f;
    f.volume_header(1, 5, continued).object(1).item_raw(ser::item_body(data_length, ".", ""), 0);
    return f.cut(f.size() - 1);
}

std::vector<Case> walk_cases()
{
    std::vector<Case> c;
    auto add = [&](std::string name, const File& f, const std::string& out, int status) {
        c.push_back({std::move(name), f.bytes, out, status});
    };
    File f;

    // The first record.
    add("FirstRecordIsAnObject", File().object(0), NOT_SERIAL, 4);
    f = File().volume_header(1, 1);
    f.bytes[4] = 0xCF;
    add("FirstSignatureWordWrong", f, NOT_SERIAL, 4);
    f = File().volume_header(1, 1);
    f.bytes[7] = 0xD1;
    add("SecondSignatureWordWrong", f, NOT_SERIAL, 4);
    f = File().volume_header(1, 1);
    f.bytes[1] = 0x01;
    add("HeaderTypeWithAHighByte", f, NOT_SERIAL, 4);
    add("VolumeTwoOpenedFirst", File().volume_header(2, 1), WRONG_VOLUME, 4);
    add("HeaderOnly", File().volume_header(1, 3), OK, 0);
    add("HeaderOnlyContinued", File().volume_header(1, 3, 1), NEXT_VOLUME, 8);

    // Even offsets: pad bytes (0xEE) after odd records and odd item data
    // are passed over unread.
    add("OddLengthsAndPads",
        File().volume_header(1, 2, 0, 25).object(1, 0, 27).item(3, ".a", "od")
            .record(9, 9, {1, 2, 3, 4, 5}).object(2, 0, 23).item(1, "", "x").item(0).raw(TRAP),
        OK, 0);
    add("OddRecordEndsTheFileWithoutPad", File().volume_header(1, 5).record(9, 7).cut(31), OK, 0);
    f = File().volume_header(1, 5).object(1).item(5);
    add("OddItemDataEndsTheFileWithoutPad", f.cut(f.size() - 1), OK, 0);
    add("ItemRecordEndsTheFileWithoutPad", item_after_odd_record(0, 0), BAD, 4);

    // Item data against the end of the file.
    f = File().volume_header(1, 5).object(1).item(10);
    add("ItemDataEndsAtTheEnd", f, OK, 0);
    add("ItemDataOneBytePastTheEnd", File(f).cut(f.size() - 1), BAD, 4);
    f = File().volume_header(1, 5, 1).object(1).item(10);
    add("ContinuedItemDataEndsAtTheEnd", f, NEXT_VOLUME, 8);
    add("ContinuedItemDataOneBytePastTheEnd", File(f).cut(f.size() - 1), NEXT_VOLUME, 8);

    // Record lengths.
    add("Length0", File().volume_header(1, 1).record(9, 0).object(0), BAD, 4);
    add("Length3", File().volume_header(1, 1).record(9, 3).object(0), BAD, 4);
    add("Length4", File().volume_header(1, 1).record(9, 4).object(0).raw(TRAP), OK, 0);
    add("Length32767",
        File().volume_header(1, 1).record(9, 32767, Bytes(32763, 0x07)).object(0).raw(TRAP), OK, 0);
    Bytes longest_item = ser::item_body(6, ".", "n");
    longest_item.resize(32763, 'x');
    add("ItemOfLength32767",
        File().volume_header(1, 2).object(1).item_raw(longest_item, 6).object(0).raw(TRAP), OK, 0);
    add("Length32768", File().volume_header(1, 1).record(9, 32768).object(0), BAD, 4);
    add("Length65535", File().volume_header(1, 1).record(9, 65535).object(0), BAD, 4);

    // Cuts. A header never spans volumes; a volume header is read before
    // its own continued word counts.
    const Bytes header_start = {0x02, 0x00, 0x1A, 0x00};
    for (uint16_t continued : {0, 1})
        for (int n = 1; n <= 3; n++)
            add("HeaderCutAfter" + std::to_string(n) + (continued ? "Continued" : "NotContinued"),
                File().volume_header(1, 5, continued).object(1).item(2)
                    .raw(Bytes(header_start.begin(), header_start.begin() + n)),
                BAD, 4);
    add("BodyCut", File().volume_header(1, 5).object(1).cut(24 + 20), BAD, 4);
    add("ContinuedBodyCut", File().volume_header(1, 5, 1).object(1).item(4).cut(50 + 10),
        NEXT_VOLUME, 8);
    add("VolumeHeaderBodyCut", File().volume_header(1, 5, 1).cut(20), BAD, 4);

    // The stop once every object and item has been counted.
    add("StopsWhenCountsAreReached",
        File().volume_header(1, 2).object(1).item(4).object(2).item(0).item(6).raw(TRAP), OK, 0);
    add("NotLastFlagWalksOn",
        File().volume_header(1, 1).object(1, 0x0002).item(4).raw(TRAP), BAD, 4);
    add("NotLastFlagUntilTheEnd", File().volume_header(1, 1).object(1, 0x0002).item(4), OK, 0);
    add("OnlyTheNotLastBitCounts",
        File().volume_header(1, 1).object(1, 0xFFFD).item(4).raw(TRAP), OK, 0);
    add("OnlyTheLatestObjectsFlagCounts",
        File().volume_header(1, 2).object(1, 0x0002).item(0).object(1).item(0).raw(TRAP), OK, 0);
    add("ObjectWithoutItemsIsTheLastRecord",
        File().volume_header(1, 2).object(1).item(4).object(0).raw(TRAP), OK, 0);
    add("ItemsStillMissing", File().volume_header(1, 1).object(2).item(4).raw(TRAP), BAD, 4);

    // Records the walk does not interpret. Read as an item, the 0x0107
    // record would end far past the file and its tag would be repaired.
    add("UninterpretedType",
        File().volume_header(1, 1).record(9, 24, Bytes(20, 0xFF)).object(0).raw(TRAP), OK, 0);
    add("TypeWithLowByte7",
        File().volume_header(1, 1).object(1).record(0x0107, 19, ser::item_body(0xFFFFFFF0, "XYZW", ""))
            .item(2).raw(TRAP),
        OK, 0);
    add("LaterVolumeHeaderSkipped",
        File().volume_header(1, 1).volume_header(2, 9, 1).object(0).raw(TRAP), OK, 0);

    // Short bodies read as if zero bytes followed them, never as what an
    // earlier record left in the buffer.
    f = File().volume_header(1, 1);
    add("ObjectBodyWithoutFlags", stale(f).object(0, 0, 20).raw(TRAP), OK, 0);
    f = File().volume_header(1, 1);
    add("ObjectBodyWithoutItemCount", stale(f).object(0, 0, 18).raw(TRAP), OK, 0);
    f = File().volume_header(1, 1).object(1);
    add("EmptyItemBody", stale(f).record(7, 4).raw(TRAP), OK, 0);
    f = File().volume_header(1, 1).object(1);
    add("ItemBodyWithHalfItsDataLength", stale(f).item_raw({0x02, 0x00}, 2).raw(TRAP), OK, 0);
    add("VolumeHeaderWithoutContinued", File().volume_header(1, 5, 0, 18), OK, 0);
    add("VolumeHeaderWithoutVolumeNumber", File().volume_header(1, 1, 0, 16), WRONG_VOLUME, 4);
    add("VolumeHeaderWithHalfItsSignature", File().volume_header(1, 1, 0, 6), NOT_SERIAL, 4);
    add("VolumeHeaderWithoutBody", File().volume_header(1, 1, 0, 4), NOT_SERIAL, 4);

    // Offsets are summed without wrapping round to an earlier offset.
    add("HugeDataLength",
        File().volume_header(1, 5).object(1).item_raw(ser::item_body(0xFFFFFFFF, ".", "nm"), 0)
            .object(0),
        BAD, 4);
    // Summed in 32 bits, this one would lead back to its own item record
    // (22 bytes with its pad) and the walk would never end.
    add("DataLengthThatWouldWrapOntoItsOwnRecord",
        File().volume_header(1, 5).object(1).item_raw(ser::item_body(0xFFFFFFEA, ".", "nm"), 0)
            .object(0),
        BAD, 4);
    add("CarryOverOf32Bits", item_after_odd_record(1, 0xFFFFFFFE), NEXT_VOLUME, 8);
    add("CarryOverPast32Bits", item_after_odd_record(1, 0xFFFFFFFF), BAD, 4);

    // Until the first object record the end test waits for 999 items, and
    // no stray NOT_LAST bit holds it back.
    f = File().volume_header(1, 0);
    for (int i = 0; i < 999; i++)
        f.item(0);
    add("NoObjectStopsAfter999Items", File(f).raw(TRAP), OK, 0);
    add("NoObjectGoesOnAfter998Items", File(f).cut(f.size() - 22).raw(TRAP), BAD, 4);
    return c;
}

class WalkCases : public ::testing::TestWithParam<Case> {};

TEST_P(WalkCases, PrintsExitsAndLeavesTheFileAlone)
{
    tool::TempDir dir;
    expect_walk(dir.file("CASE.SER"), GetParam().bytes, GetParam().out, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Single, WalkCases, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(Walk, SignatureIsTwoLittleEndianWords)
{
    tool::TempDir dir;
    std::array<uint8_t, 4> sig = {0x11, 0xCE, 0xD0, 0xFA};  // sorted, so every order comes up
    do {
        File f;
        f.volume_header(1, 1);
        std::copy(sig.begin(), sig.end(), f.bytes.begin() + 4);
        bool right = sig == std::array<uint8_t, 4>{0xCE, 0xFA, 0x11, 0xD0};
        SCOPED_TRACE(testing::PrintToString(sig));
        expect_walk(dir.file("SIG.SER"), f.bytes, right ? OK : NOT_SERIAL, right ? 0 : 4);
    } while (std::next_permutation(sig.begin(), sig.end()));
}

TEST(Walk, UsageTextForHelpAndForAnyOtherArgumentCount)
{
    tool::TempDir dir;
    std::string path = dir.file("A.SER");
    std::string missing = dir.file("B.SER");
    Bytes bytes = File().volume_header(1, 1).object(1).item(2, "BAD!", "x").bytes;
    tool::write_file(path, bytes);
    const std::string usage =
        "Tessary Serial File Fix Utility Version 1.0\n"
        "   Usage:   plomek <filepath>\n"
        "       filepath :   full pathname to .SER file, including the .SER\n"
        " WARNING: The file will be modified, so you may wish to first back it up.\n";
    expect_run({}, path, usage, 16);
    expect_run({path, missing}, path, usage, 16);
    expect_run({"--help"}, path, usage, 0);
    expect_run({"--version"}, path, std::string("plomek ") + PLOMEK_PROJECT_VERSION + "\n", 0);
    // No argument was touched: the defective item is still there.
    EXPECT_TRUE(tool::read_file(path) == bytes);
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Only those two words are answered: any other is the file, and a file
    // of either name is reached by a path.
    expect_run({"-h"}, "-h", " Error: Unable to open file @.\n", 8);
    std::string named = dir.file("--help");
    tool::write_file(named, bytes);
    expect_run({named}, named,
               " ***Unable to fixup error detected in object #1 of serial file.\n"
               "Finished successfully , file was not modified.\n",
               4);
}

TEST(Walk, FilesThatCannotBeOpenedOrMeasured)
{
    tool::TempDir dir;
    std::string missing = dir.file("NONE.SER");
    expect_run({missing}, missing, " Error: Unable to open file @.\n", 8);
    EXPECT_FALSE(std::filesystem::exists(missing));

    expect_run({dir.path}, dir.path, " Error: Unable to open file @.\n", 8);

    expect_walk(dir.file("EMPTY.SER"), {}, ACCESS, 8);
}

// Only a regular file or a block device holds a volume. Anything else is
// refused at once, in every mode: a FIFO with no writer must not hang the
// open, and a directory opened read-only must not be read.
TEST(Walk, WhatIsNeitherAFileNorABlockDeviceIsRefusedWithoutWaiting)
{
    tool::TempDir dir;
    struct Case {
        std::string path;
        std::vector<std::string> set_options;  // plomek-set's runs: none, --check
        std::string reason;                     // plomek-set's line after the error
    };
    std::vector<Case> cases;
#ifdef PLOMEK_TARGET_WINDOWS
    cases.push_back({"NUL", {}, ""});
#else
    std::string fifo = dir.file("FIFO.SER");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, {"", "--check"}, "   (Illegal seek)\n"});
    // A directory opens only read-only.
    cases.push_back({dir.path, {"--check"}, "   (Is a directory)\n"});
    cases.push_back({"/dev/null", {"--check"}, "   (Illegal seek)\n"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string line = " Error accessing file " + c.path + ".\n";
        if (c.path != dir.path) {
            tool::Result r = tool::run({c.path});
            EXPECT_EQ(r.out, line);
            EXPECT_EQ(r.status, 8);
        }
        for (const std::string& option : c.set_options) {
            SCOPED_TRACE(option);
            std::vector<std::string> args{c.path};
            if (!option.empty())
                args.insert(args.begin(), option);
            tool::Result r = tool::run_set(args);
            EXPECT_EQ(r.out, line + c.reason);
            EXPECT_EQ(r.status, 8);
        }
    }
}

TEST(Walk, PathOfAnyLength)
{
    tool::TempDir dir;
    std::string folder = dir.file(std::string(60, 'd'));
    std::filesystem::create_directory(folder);
    std::string path = folder + "/" + std::string(40, 'f') + ".SER";
    ASSERT_GT(path.size(), 83u);
    expect_walk(path, File().volume_header(1, 1).bytes, OK, 0);
    expect_walk(path, File().object(0).bytes, NOT_SERIAL, 4);
}

// Sizes from 0xFFFFFFFD up are refused: 4 GiB and more cannot be measured
// in 32 bits, and the two offsets below that are markers.
TEST(Walk, VolumeSizeLimits)
{
    tool::TempDir dir;
    std::string path = dir.file("BIG.SER");
    const uint32_t largest = 0xFFFFFFFC;
    File head;
    head.volume_header(1, 2).object(1).item_raw(ser::item_body(0, ".", "nm"), 0);
    const uint32_t data_to_the_end = largest - static_cast<uint32_t>(head.size());

    struct Big {
        uint64_t size;
        uint32_t data_length;
        std::string out;
        int status;
    };
    const Big cases[] = {
        {largest, data_to_the_end, OK, 0},
        {largest, data_to_the_end + 1, BAD, 4},
        {0xFFFFFFFDull, data_to_the_end, ACCESS, 8},
        {0xFFFFFFFEull, data_to_the_end, ACCESS, 8},
        {0x100000000ull, data_to_the_end, ACCESS, 8},
    };
    for (const Big& b : cases) {
        SCOPED_TRACE(b.size);
        File f;
        f.volume_header(1, 2).object(1).item_raw(ser::item_body(b.data_length, ".", "nm"), 0);
        tool::write_file(path, f.bytes);
        struct stat st;
        if (truncate(path.c_str(), static_cast<off_t>(b.size)) != 0 || stat(path.c_str(), &st) != 0 ||
            st.st_blocks > 2048)
            GTEST_SKIP() << "the temporary file system does not take sparse files of 4 GiB";
        expect_run({path}, path, b.out, b.status);
        ASSERT_EQ(std::filesystem::file_size(path), b.size);
        EXPECT_TRUE(read_prefix(path, f.size()) == f.bytes);
    }
}

}  // namespace
