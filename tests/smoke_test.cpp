// The main road through the tool: one volume, one object, a defective item.
#include <gtest/gtest.h>

#include "support/run_tool.h"

using ser::File;

TEST(Smoke, RepairsADefectiveItemAndASecondRunFindsNothing)
{
    tool::TempDir dir;
    std::string path = dir.file("ONE.SER");
    File f;
    f.volume_header(1, 1).object(2).item(5, ".ok", "first").item(3, "ABCD", "second");
    tool::write_file(path, f.bytes);

    auto first = tool::run({path});
    // The first run exits with status 1 because it modified the file, while the unchanged second
    // run below exits with 0.
    EXPECT_EQ(first.out, " Successfully fixed-up error in object 1 of serial file.\n"
                         "Finished successfully , file was modified.\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 1);

    auto second = tool::run({path});
    EXPECT_EQ(second.out, "Finished successfully , file was not modified.\n");
    EXPECT_EQ(second.status, 0);
}

TEST(Smoke, FollowsTheFileOntoTheNextVolumeAfterAKey)
{
    tool::TempDir dir;
    std::string path = dir.file("TWO.SER");
    File v1, v2;
    v1.volume_header(1, 1, 1).object(1).item(0, ".a").cut(v1.size());
    v2.volume_header(2, 1, 0).object(1).item(4, ".b");
    // Volume 1 ends exactly after its last record, so the object goes on.
    tool::write_file(path, v1.bytes);

    // Run under a pseudo-terminal, which turns each newline the tool prints into "\r\n", so the
    // expected text carries those pairs.
    tool::PtyRun run({path});
    ASSERT_TRUE(run.wait_for("Ctrl-C quits\r\n"));
    EXPECT_EQ(run.seen, "Mount Volume 2 of file " + path + "\a\r\n"
                        "  Strike any key to continue ...  Ctrl-C quits\r\n");
    // Volume 2 replaces volume 1 at the same path before the key is typed, standing in for
    // mounting the next volume.
    tool::write_file(path, v2.bytes);
    run.type("x");
    EXPECT_EQ(run.finish(), 0);
    // The offset 7 is the length of "quits\r\n", so only the text printed after the prompt is
    // compared.
    EXPECT_EQ(run.seen.substr(run.seen.find("quits\r\n") + 7),
              "Finished successfully , file was not modified.\r\n");
}
