// The tool against the reference account of a run, over a table of files
// that reach each rule of the walk, the reader and the repair. The fuzz
// target makes the same comparison over arbitrary inputs.
#include <gtest/gtest.h>

#include "mem_host.h"
#include "reference.h"
#include "support/ser_builder.h"

using memhost::Bytes;
using ser::File;

namespace {

// One table entry: the volumes in the order they are mounted, the keys answered at the prompts in
// turn, and an optional exact output that pins the result down.
struct Case {
    const char* name;
    std::vector<Bytes> volumes;
    std::vector<uint16_t> keys;
    // What the run must print, in full, for the cases that pin a decision
    // down; the reference is checked against it too.
    const char* out = nullptr;
};

// GoogleTest calls this to print a parameter, so a failure names the case instead of dumping its
// volume bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Copies head and pads it with fill up to length; a length shorter than head would truncate it.
Bytes with_body(const Bytes& head, size_t length, uint8_t fill)
{
    Bytes b = head;
    b.resize(length, fill);
    return b;
}

// Each case is built once, at suite setup, and is shared by the tool and the reference run.
std::vector<Case> cases()
{
    constexpr uint16_t X = memhost::KEY_X;
    std::vector<Case> all;
    // Makes a single-volume case with no keys, so any prompt it reaches finds nothing to answer.
    auto one = [&](const char* name, const File& f, const char* out = nullptr) {
        all.push_back({name, {f.bytes}, {}, out});
    };
    one("HeaderOnly", File().volume_header(1, 0), "Finished successfully , file was not modified.\n");
    one("NotSerial", File().record(2, 26),
        "File \"/mem/FILE.SER\" is not a SERIAL file.\n"
        "WARNING : Quitting due to error, file was unchanged.\n");
    // The header bytes are given raw rather than built with volume_header, so the builder's own
    // checks do not apply.
    one("SignatureWordsSwapped", File().raw(Bytes{1, 0, 24, 0, 0x11, 0xD0, 0xCE, 0xFA}).raw(Bytes(16, 0)));
    one("WrongVolume", File().volume_header(2, 1).object(0),
        "File \"/mem/FILE.SER\" is wrong volume , need Vol #1.\n"
        "WARNING : Quitting due to error, file was unchanged.\n");
    one("OddLengths", File().volume_header(1, 1, 0, 25).object(2, 0, 21).item(1, "odd1", "x").item(0, "AB"));
    one("UnknownTypesAndLaterHeader",
        File().volume_header(1, 1).record(0x0107, 9, Bytes(5, 'u')).volume_header(7, 9).object(1).item(0, "WXYZ"));
    one("DataEndsAtEndOfLastVolume", File().volume_header(1, 1).object(1).item(6, "Q"),
        " Successfully fixed-up error in object 1 of serial file.\n"
        "Finished successfully , file was modified.\n");
    {
        File f;
        f.volume_header(1, 1).object(1).item(6, "Q");
        // Dropping the final byte leaves the item's data one byte short; the pinned output shows
        // that the repair is written before the short data is found, so the file ends partially
        // modified.
        one("DataOneBytePastLastVolume", f.cut(f.size() - 1),
            " Successfully fixed-up error in object 1 of serial file.\n"
            "SERIAL file \"/mem/FILE.SER\" has bad record format.\n"
            "WARNING : Quitting due to error, file was partially modified.\n");
    }
    one("StopsOnceCountedEvenWithMoreRecords",
        File().volume_header(1, 1).object(1).item(0, ".a").item(0, "NEVER"));
    one("NotLastFlagGoesOn", File().volume_header(1, 1).object(0, 2).object(1).item(2, "KEEP", "going"));
    one("ItemBeforeAnyObject", File().volume_header(1, 1).item(0, "FI").object(0),
        " Successfully fixed-up error in object 0 of serial file.\n"
        "Finished successfully , file was modified.\n");
    one("TagLengths",
        File().volume_header(1, 1).object(7).item(0, "A").item(0, "ABC").item(0, "ABCD").item(0, "ABCDE")
            .item(0, "ABCDEFG", "n").item(0, "ABCDEFGHIJKLMNOP", "name").item(0, ".fine"));
    one("NoNulAfterTag", File().volume_header(1, 1).object(1).item_raw(Bytes{0, 0, 0, 0, 1, 2, 3, 4, 'Z'}, 0),
        " ***Unable to fixup error detected in object #1 of serial file.\n"
        "Finished successfully , file was not modified.\n");
    one("MovedTextJustFits",
        File().volume_header(1, 1).object(1).item_raw(Bytes{0, 0, 0, 0, 1, 2, 3, 4, 'A', 'B', 'C', 'D', 0, 't', 0, 0, 0, 0, 0}, 0));
    one("MovedTextOneTooLong",
        File().volume_header(1, 1).object(1).item_raw(Bytes{0, 0, 0, 0, 1, 2, 3, 4, 'A', 'B', 'C', 'D', 0, 't', 0, 0, 0, 0}, 0));
    one("ShortBodiesReadAsZero",
        File().volume_header(1, 1).record(2, 18, Bytes(14, 0xFF)).object(3).record(7, 4).record(7, 12, Bytes(8, 'x')));
    one("LengthBelowFour", File().volume_header(1, 1).object(1).record(9, 2));
    one("LengthTooLarge", File().volume_header(1, 1).object(1).record(7, 32768));
    one("LargestRecord",
        File().volume_header(1, 1).object(1).item_raw(with_body(ser::item_body(0, "BIG1", "n"), 32763, 'b'), 0));
    one("HeaderCutInLastVolume", File().volume_header(1, 1).object(2).item(0, ".a").raw(Bytes{7, 0}));
    one("BodyCutInLastVolume", File().volume_header(1, 1).object(2).item(0, ".a").raw(Bytes{7, 0, 40, 0, 1, 2}));
    one("HugeDataLength", File().volume_header(1, 1).object(1).item(0, "HUGE").raw(Bytes{}));
    // The four bytes from offset 54 (24 + 26 + 4) are all set to 0xFF, so the data length reads
    // 0xFFFFFFFF in either byte order.
    all.back().volumes[0][24 + 26 + 4] = 0xFF;  // data_length 0xFF...: far past the end
    for (int i = 1; i < 4; i++)
        all.back().volumes[0][24 + 26 + 4 + i] = 0xFF;

    {
        // Item data cut at the end of volume 1, the rest after volume 2's object.
        File v1, v2;
        v1.volume_header(1, 2, 1).object(1).item(6, "BAD1", "n").object(2).item(0, ".k").item(40, "Qz", "x");
        // Eleven bytes come off the end of volume 1, and volume 2 supplies eleven data bytes after
        // its object record, so the item's data is whole only if the carry is followed.
        v1.cut(v1.size() - 11);
        v2.volume_header(2, 2, 0).object(1).raw(Bytes(11, ser::DATA)).pad_to_even().item(3, "MNOP", "nm");
        all.push_back({"DataCutAcrossVolumes", {v1.bytes, v2.bytes}, {0, X}});
        // The case named for Ctrl-C answers the one prompt with this key code.
        all.push_back({"CtrlCAtPrompt", {v1.bytes, v2.bytes}, {0x2E03}});
        all.push_back({"NoKeyboard", {v1.bytes, v2.bytes}, {0, 0}});
        // Volume 1's header says the file goes on, but no second volume is supplied.
        all.push_back({"NoSecondVolume", {v1.bytes}, {X}});
        // The same bytes are mounted again, so the second mount carries volume 1's header.
        all.push_back({"SecondVolumeIsTheFirstAgain", {v1.bytes, v1.bytes}, {X}});
    }
    {
        // A body cut at the end of volume 1; volume 2 ends on a record boundary.
        File v1, v2, v3;
        v1.volume_header(1, 1, 1).object(3).item(0, "R1").item(2, "TAGX", std::string(60, 'n'));
        // Forty bytes come off the end of volume 1, and volume 2 carries thirty-seven data bytes,
        // padded to an even length, before its next item.
        v1.cut(v1.size() - 40);
        v2.volume_header(2, 1, 2).object(2).raw(Bytes(37, ser::DATA)).pad_to_even().item(4, "abcdefg", "nm");
        v3.volume_header(3, 1, 0).object(1).item(1, "Z9Z9", "last");
        all.push_back({"BodyCutAndBoundaryEnd", {v1.bytes, v2.bytes, v3.bytes}, {X, X}});
    }
    {
        // A record header cut on a continued volume is a format error.
        File v1, v2;
        // The final two raw bytes are only part of a record header, with no volume to complete
        // them.
        v1.volume_header(1, 1, 1).object(2).item(0, ".a").raw(Bytes{7, 0});
        v2.volume_header(2, 1, 0).object(1).item(0, ".b");
        all.push_back({"HeaderCutOnContinuedVolume", {v1.bytes, v2.bytes}, {X}});
    }
    {
        // Carried bytes that run past volume 2 too.
        File c1, c2, c3;
        c1.volume_header(1, 1, 1).object(1).item(300, "CARY", "n");
        // The item holds 300 data bytes and 250 of them are cut, so 100 come from volume 2 and 150
        // from volume 3 (100 + 150 = 250); then the END. item follows.
        c1.cut(c1.size() - 250);
        c2.volume_header(2, 1, 1).object(1).raw(Bytes(100, ser::DATA));
        c3.volume_header(3, 1, 0).object(1).raw(Bytes(150, ser::DATA)).item(0, "END.", "z");
        all.push_back({"CarriedAcrossThreeVolumes", {c1.bytes, c2.bytes, c3.bytes}, {X, X}});
    }
    return all;
}

class ReferenceWalk : public testing::TestWithParam<Case> {};

// Runs the tool and the reference walk on the same input, then compares their output, status and
// final volumes, and checks the pinned text where a case has one.
TEST_P(ReferenceWalk, ToolAndReferenceAgree)
{
    const Case& c = GetParam();
    memhost::Setup s;
    s.volumes = c.volumes;
    s.keys = c.keys;
    memhost::Result r = memhost::run(s);
    // s.path is left at Setup's default, and the same value is handed to the reference so that the
    // file names in both outputs match.
    reference::Run ref = reference::walk(s.path, c.volumes, c.keys);
    EXPECT_EQ(r.out, ref.out);
    EXPECT_EQ(r.status, ref.status);
    EXPECT_EQ(r.volumes, ref.volumes);
    if (c.out != nullptr) {
        EXPECT_EQ(r.out, c.out);
    }
    bool ends = true;
    // Every printed line must be one the reference knows for this path, and the split must report
    // that the output ends on a line break.
    for (const std::string& line : reference::split_lines(r.out, &ends))
        EXPECT_TRUE(reference::is_known_line(line, s.path)) << line;
    EXPECT_TRUE(ends);
}

// The test names come from Case::name, so each name must be unique and made only of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Files, ReferenceWalk, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
