// Started with standard input, output or error closed, the tool must not let
// the volume's file take one of their numbers: the report would then be
// written into the file it repairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_tool.h"

using ser::Bytes;
using ser::File;

namespace {

// Enough defects for the report to outgrow the output buffer, so that it
// is written out while the walk is still reading the file.
constexpr unsigned DEFECTS = 150;

struct Fixture {
    Bytes before;
    Bytes after;  // the repairs, and nothing else
    std::string report;
};

Fixture many_defects()
{
    File f;
    f.volume_header(1, DEFECTS);
    std::vector<size_t> tags;
    for (unsigned i = 0; i < DEFECTS; i++) {
        f.object(1);
        // The tag text is at index 8 of the body, after the 4-byte header.
        tags.push_back(f.size() + 4 + 8);
        f.item(3, "X", "name");
    }
    Fixture fx{f.bytes, f.bytes, ""};
    for (unsigned i = 0; i < DEFECTS; i++) {
        // A one-character tag is emptied in place.
        fx.after[tags[i]] = 0;
        fx.report += " Successfully fixed-up error in object " + std::to_string(i + 1) +
                     " of serial file.\n";
    }
    fx.report += "Finished successfully , file was modified.\n";
    return fx;
}

}  // namespace

TEST(StdDescriptors, AClosedOneNeverReceivesTheVolumeOrItsReport)
{
    struct Case {
        const char* what;
        std::vector<int> closed;
        bool report_seen;
    };
    const std::vector<Case> cases = {
        {"stdin closed", {0}, true},
        {"stdout closed", {1}, false},
        {"stderr closed", {2}, true},
        {"all three closed", {0, 1, 2}, false},
    };
    const Fixture fx = many_defects();
    ASSERT_GT(fx.report.size(), 4096u);
    tool::TempDir dir;
    // Both programs start the same way; a one-volume set prints what plomek does.
    for (const char* program : {PLOMEK_BIN, PLOMEK_SET_BIN})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.what);
            std::string path = dir.file("F.SER");
            tool::write_file(path, fx.before);

            auto r = tool::run_command({program, path}, c.closed);
            EXPECT_EQ(r.out, c.report_seen ? fx.report : "");
            EXPECT_EQ(r.err, "");
            // Output that goes nowhere because the caller closed it is not an
            // output failure.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(tool::read_file(path), fx.after);
        }
}

// When a closed descriptor cannot be filled, the run does not start.
TEST(StdDescriptors, WithNoDevNullTheRunDoesNotStart)
{
    // A mount namespace in which /dev is empty; root only.
    auto probe = tool::run_command({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev"});
    if (probe.status != 0)
        GTEST_SKIP() << "cannot hide /dev/null here: " << probe.err;

    const Fixture fx = many_defects();
    tool::TempDir dir;
    std::string path = dir.file("F.SER");
    tool::write_file(path, fx.before);
    auto r = tool::run_command({"unshare", "-m", "sh", "-c",
                                "mount -t tmpfs none /dev && exec \"$0\" \"$1\"", PLOMEK_BIN, path},
                               {1});
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(tool::read_file(path), fx.before);
}
