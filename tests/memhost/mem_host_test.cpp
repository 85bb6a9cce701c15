// The memory host itself: volumes served one per open, the scripted keyboard.
#include <gtest/gtest.h>

#include "mem_host.h"
#include "reference.h"
#include "support/ser_builder.h"

namespace {

TEST(MemHost, ServesOneVolumePerOpenAndOnlyTheConfiguredPath)
{
    ser::File v1, v2;
    v1.volume_header(1, 1, 1).object(1).item(0, ".a");
    v2.volume_header(2, 1, 0).object(1).item(4, ".b");
    memhost::Setup s;
    s.volumes = {v1.bytes, v2.bytes};
    // read_key answers 0 twice, which means no key yet, before the X, so all three keys are used
    // and keys_used is 3.
    s.keys = {0, 0, memhost::KEY_X};
    // plomek runs with s.path as its one argument, and each open at that path serves the next
    // volume in turn.
    memhost::Result r = memhost::run(s);
    EXPECT_EQ(r.out, "Mount Volume 2 of file " + s.path + "\a\n"
                     "  Strike any key to continue ...  Ctrl-C quits\n"
                     "Finished successfully , file was not modified.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.opens, 2);
    EXPECT_EQ(r.keys_used, 3u);
    // The keyboard is told the prompt's exact two lines, once.
    EXPECT_EQ(r.prompts, std::vector<std::string>{"Mount Volume 2 of file " + s.path + "\a\n"
                                                  "  Strike any key to continue ...  Ctrl-C quits\n"});

    // With no paths, the setup's volumes have empty names, so an open at another path finds no
    // file and host_open returns ENOENT.
    memhost::Result other = memhost::run(s, {"/mem/OTHER.SER"});
    EXPECT_EQ(other.out, " Error: Unable to open file /mem/OTHER.SER.\n");
    EXPECT_EQ(other.status, 8);

    // With no keys, keyboard_available reports none once the second volume's prompt is printed, so
    // the run quits with status 8.
    s.keys = {};
    memhost::Result no_keys = memhost::run(s);
    EXPECT_EQ(no_keys.out, "Mount Volume 2 of file " + s.path + "\a\n"
                           "  Strike any key to continue ...  Ctrl-C quits\n"
                           " Error: No keyboard to answer the prompt (no terminal); quitting.\n");
    EXPECT_EQ(no_keys.status, 8);
}

}  // namespace
