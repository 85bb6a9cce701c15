// What a run's exit status and final report say about the defects it met:
// left unrepaired, repaired, or written in part before a write failed.
#include <gtest/gtest.h>

#include "mem_host.h"
#include "support/ser_builder.h"

namespace {

using memhost::Call;

const std::string PATH = "/mem/FILE.SER";
const std::string PROMPT = "Mount Volume 2 of file " + PATH + "\a\n"
                           "  Strike any key to continue ...  Ctrl-C quits\n";
const std::string FIXED = " Successfully fixed-up error in object 1 of serial file.\n";
const std::string UNABLE = " ***Unable to fixup error detected in object #1 of serial file.\n";
const std::string NOT_MODIFIED = "Finished successfully , file was not modified.\n";
const std::string MODIFIED = "Finished successfully , file was modified.\n";

// An item whose 4-character tag text has no room in the name field.
ser::File& unfixable(ser::File& f)
{
    return f.item_raw(ser::item_body(0, "ABCD", ""), 0);
}

TEST(RunStatus, ADefectLeftUnrepairedSetsBitFourHoweverTheRunEnds)
{
    struct Case {
        const char* what;
        bool repair;        // a repairable defect before the unfixable one
        bool second;        // the file goes on on a second volume
        uint16_t key;       // the answer at its prompt
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"unrepaired, finished", false, false, 0, UNABLE + NOT_MODIFIED, 4},
        {"repaired and unrepaired, finished", true, false, 0, FIXED + UNABLE + MODIFIED, 5},
        {"unrepaired, then Ctrl-C", false, true, 0x2E03, UNABLE + PROMPT, 36},
        {"repaired and unrepaired, then Ctrl-C", true, true, 0x2E03, FIXED + UNABLE + PROMPT, 37},
        {"unrepaired on volume 1, clean volume 2", false, true, memhost::KEY_X,
         UNABLE + PROMPT + NOT_MODIFIED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ser::File v1;
        v1.volume_header(1, 1, c.second ? 1 : 0).object((c.repair ? 2 : 1) + (c.second ? 1 : 0));
        if (c.repair)
            v1.item(0, "XY");
        unfixable(v1);
        memhost::Setup s;
        s.path = PATH;
        if (c.second) {
            // The object's last item runs 4 bytes of its data over onto volume 2.
            v1.item(8, ".cut");
            v1.bytes.resize(v1.bytes.size() - 4);
            ser::File v2;
            v2.volume_header(2, 1, 0).object(0).raw({1, 2, 3, 4});
            s.volumes = {v1.bytes, v2.bytes};
            s.keys = {c.key};
        } else {
            s.volumes = {v1.bytes};
        }
        memhost::Result r = memhost::run(s);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(RunStatus, ABodyWrittenInPartIsAModification)
{
    ser::File f;
    f.volume_header(1, 1, 0).object(1).item(0, "ABCDE", "a longer name");
    memhost::Setup s;
    s.path = PATH;
    s.volumes = {f.bytes};
    memhost::Result clean = memhost::run(s);
    ASSERT_EQ(clean.out, FIXED + MODIFIED);
    size_t write_call = 0;
    for (size_t i = 0; i < clean.events.size(); i++)
        if (clean.events[i].call == Call::WRITE)
            write_call = i + 1;
    ASSERT_NE(write_call, 0u);
    const memhost::Event& w = clean.events[write_call - 1];

    struct Case {
        uint16_t put;
        std::string report;
        int status;
    };
    const std::vector<Case> cases = {
        {0, "WARNING : Quitting due to error, file was unchanged.\n", 4},
        {5, "WARNING : Quitting due to error, file was partially modified.\n", 5},
        {static_cast<uint16_t>(w.count - 1), "WARNING : Quitting due to error, file was partially modified.\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.put);
        s.fail_at = write_call;
        s.fail_error = 28;
        s.fail_write_put = c.put;
        memhost::Result r = memhost::run(s);
        EXPECT_EQ(r.out, "   ***Received error code 28 while writing " + PATH + ".\n" + UNABLE + c.report);
        EXPECT_EQ(r.status, c.status);
        // The volume holds the original with exactly the bytes that were put.
        ser::Bytes expect = f.bytes;
        std::copy(clean.volumes[0].begin() + w.position, clean.volumes[0].begin() + w.position + c.put,
                  expect.begin() + w.position);
        EXPECT_EQ(r.volumes[0], expect);
    }
}

TEST(RunStatus, AFileThatGoesOnPastVolume65535EndsThere)
{
    // Volume numbers are 16 bits: after volume 65535 the prompt would ask for
    // volume 0. Each volume is a header that says the file goes on; the
    // first has a repair, which stays.
    constexpr unsigned LAST = 65535;
    memhost::Setup s;
    s.path = PATH;
    for (unsigned k = 1; k <= LAST; k++) {
        ser::File v;
        v.volume_header(static_cast<uint16_t>(k), 1, 1);
        if (k == 1)
            v.object(1).item(0, "Q", "name");
        s.volumes.push_back(v.bytes);
    }
    s.keys.assign(LAST, memhost::KEY_X);
    memhost::Result r = memhost::run(s);
    std::string last_prompt = "Mount Volume 65535 of file " + PATH + "\a\n"
                              "  Strike any key to continue ...  Ctrl-C quits\n";
    std::string end = last_prompt + " Error: File " + PATH + " goes on past Volume 65535.\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(r.out.find("Mount Volume 0 "), std::string::npos);
    EXPECT_EQ(r.prompts.size(), LAST - 1);
    EXPECT_EQ(r.opens, static_cast<int>(LAST));
    EXPECT_EQ(r.status, 8 | 1);
}

}  // namespace
