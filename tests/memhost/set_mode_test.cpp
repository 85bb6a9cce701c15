// plomek-set over volumes held in memory: under every failing host call it
// does what plomek does through its prompt, and a check opens each volume
// read-only and writes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mem_host.h"
#include "support/volume_sets.h"

namespace {

using memhost::Call;

const std::string PATH = "/mem/DATA.SER";
// Before its walk plomek-set looks at the start of every volume, to tell a
// disk image from a serial file: an open, a size, a read and a close each.
constexpr uint64_t LOOK_CALLS = 4;

memhost::Setup plomek_setup(const sets::VolumeSet& v)
{
    memhost::Setup s;
    s.path = PATH;
    s.volumes = v.volumes;
    s.keys.assign(v.volumes.size() - 1, memhost::KEY_X);
    return s;
}

memhost::Setup set_setup(const sets::VolumeSet& v)
{
    memhost::Setup s;
    s.volumes = v.volumes;
    for (size_t k = 0; k < v.volumes.size(); k++)
        s.paths.push_back("/mem/disk" + std::to_string(k + 1) + "/DATA.SER");
    return s;
}

class SetMode : public testing::TestWithParam<sets::VolumeSet> {};

// The prompt makes no host call, so past the look at each volume call n of
// one program is call n of the other: failing it must end both runs alike.
TEST_P(SetMode, EveryFailingCallEndsTheRunAsItEndsPlomeks)
{
    memhost::Setup p = plomek_setup(GetParam());
    memhost::Setup s = set_setup(GetParam());
    memhost::Result clean = memhost::run(p);
    ASSERT_EQ(clean.status & 8, 0) << clean.out;
    uint64_t look = LOOK_CALLS * s.paths.size();
    for (uint64_t n = 1; n <= clean.calls + 1; n++) {
        p.fail_at = n;
        s.fail_at = n + look;
        p.fail_error = s.fail_error = n % 2 ? 5 : 28;
        memhost::Result want = memhost::run(p);
        memhost::Result got = memhost::run(s);
        // The code given to the failing call is the one whose reason is shown.
        EXPECT_EQ(got.out, sets::as_set_output(want.out, PATH, s.paths, std::strerror(p.fail_error)))
            << "call " << n;
        EXPECT_EQ(got.status, want.status) << "call " << n;
        EXPECT_EQ(got.volumes, want.volumes) << "call " << n;
        EXPECT_EQ(got.calls, want.calls + look) << "call " << n;
    }
}

// A volume that cannot be opened for the look is left to the walk, which
// opens it again; one whose size or start cannot be read stops the run
// before anything is written, as a volume that cannot be measured does.
TEST_P(SetMode, AFailureWhileLookingAtTheVolumesWritesNothing)
{
    memhost::Setup s = set_setup(GetParam());
    memhost::Result clean = memhost::run(s);
    for (uint64_t n = 1; n <= LOOK_CALLS * s.paths.size(); n++) {
        s.fail_at = n;
        memhost::Result r = memhost::run(s);
        const memhost::Event& e = clean.events[n - 1];
        if (e.call == Call::OPEN || e.call == Call::CLOSE) {
            EXPECT_EQ(r.out, clean.out) << "call " << n;
            EXPECT_EQ(r.volumes, clean.volumes) << "call " << n;
            continue;
        }
        // The failed call's reason follows, as after any failed access.
        EXPECT_EQ(r.out, " Error accessing file " + s.paths[e.volume] + ".\n   (" +
                             std::strerror(s.fail_error) + ")\n")
            << "call " << n;
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.volumes, GetParam().volumes);
    }
}

TEST_P(SetMode, ACheckOfReadOnlyVolumesWritesNothing)
{
    memhost::Result want = memhost::run(plomek_setup(GetParam()));
    memhost::Setup s = set_setup(GetParam());
    s.read_only = true;
    for (const char* option : {"-n", "--check"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args{option};
        args.insert(args.end(), s.paths.begin(), s.paths.end());
        memhost::Result r = memhost::run(s, args);
        std::string out = sets::as_check_output(sets::as_set_output(want.out, PATH, s.paths));
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.status, sets::as_check_status(want.status, out));
        EXPECT_EQ(r.volumes, GetParam().volumes);
        EXPECT_EQ(r.opens, 2 * static_cast<int>(s.paths.size()));
        for (const memhost::Event& e : r.events)
            EXPECT_TRUE(e.call != Call::WRITE && e.call != Call::COMMIT);
    }
    // Without the check the same volumes cannot even be opened.
    memhost::Result repair = memhost::run(s);
    EXPECT_EQ(repair.out, " Error: Unable to open file " + s.paths[0] + ".\n   (" + std::strerror(EROFS) + ")\n");
    EXPECT_EQ(repair.status, 8);
}

INSTANTIATE_TEST_SUITE_P(Sets, SetMode, testing::ValuesIn(sets::volume_sets()),
                         [](const testing::TestParamInfo<sets::VolumeSet>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
