// Every host call of a run made to fail in turn: the tool must say which
// call failed, end with the right status, and leave each volume holding its
// original bytes plus exactly the repairs made before the failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mem_host.h"
#include "reference.h"
#include "support/ser_builder.h"
#include "support/volume_sets.h"

using memhost::Bytes;
using memhost::Call;
using memhost::Event;
using ser::File;

namespace {

// A named set of volumes, as plomek-set's tests name theirs.
using Fixture = sets::VolumeSet;

std::vector<Fixture> fixtures()
{
    std::vector<Fixture> all;
    {
        File f;
        f.volume_header(1, 2).object(2).item(10, ".a").item(3, "").object(1).item(0, ".z");
        all.push_back({"SingleClean", {f.bytes}});
    }
    {
        File f;
        f.volume_header(1, 2)
            .object(3)
            .item(5, "AB", "name1")
            .item(4, "WXYZ", "second")
            .item(7, "LONGTAG", "the name")
            .object(2)
            .item(1, ".ok")
            // No NUL after the tag: reported, never written.
            .item_raw(Bytes{0, 0, 0, 0, 1, 2, 3, 4, 'Q', 'Q', 'Q'}, 0);
        all.push_back({"SingleDefects", {f.bytes}});
    }
    {
        // Repaired, then its data runs past the end of the last volume.
        File f;
        f.volume_header(1, 1).object(1).item(100, "OVER", "name").cut(f.size() - 50);
        all.push_back({"RepairThenOverrun", {f.bytes}});
    }
    {
        // Item data cut by the end of volume 1 goes on after volume 2's
        // first object record.
        File v1, v2;
        v1.volume_header(1, 2, 1).object(1).item(6, "BAD1", "n").object(2).item(0, ".k").item(40, "Qz", "x");
        v1.cut(v1.size() - 10);
        v2.volume_header(2, 2, 0).object(1).raw(Bytes(10, ser::DATA)).pad_to_even().item(3, "MNOP", "nm");
        all.push_back({"TwoVolumesDataCut", {v1.bytes, v2.bytes}});
    }
    // An item cut by the end of volume 1 and mended there; a body cut by the
    // end of volume 1, volume 2 ending at a record boundary, repairs on all
    // three: sets plomek-set is tested on too.
    for (const sets::VolumeSet& v : sets::volume_sets())
        if (std::string(v.name) == "TwoItemCut" || std::string(v.name) == "ThreeVolumes")
            all.push_back({v.name, v.volumes});
    return all;
}

const char* call_name(Call c)
{
    switch (c) {
    case Call::OPEN: return "open";
    case Call::CLOSE: return "close";
    case Call::READ: return "read";
    case Call::WRITE: return "write";
    case Call::SEEK: return "seek";
    case Call::COMMIT: return "commit";
    case Call::SIZE: return "size";
    case Call::CREATE: return "create";
    case Call::RENAME: return "rename";
    case Call::REMOVE: return "remove";
    case Call::FLUSH_FOLDER: return "flush folder";
    }
    return "?";
}

memhost::Setup setup_for(const Fixture& fx)
{
    memhost::Setup s;
    s.volumes = fx.volumes;
    s.keys.assign(fx.volumes.size() - 1, memhost::KEY_X);
    s.trace_output = true;
    return s;
}

std::string line_at(const std::string& out, size_t at)
{
    size_t nl = out.find('\n', at);
    return nl == std::string::npos ? out.substr(at) : out.substr(at, nl + 1 - at);
}

uint16_t u16_at(const Bytes& b, size_t at)
{
    return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// The clean run's writes are the repairs the reference makes to item bodies
// of the original volumes, one per success line.
void check_clean_run(const Fixture& fx, const memhost::Result& clean)
{
    size_t writes = 0;
    for (const Event& e : clean.events) {
        if (e.call != Call::WRITE)
            continue;
        writes++;
        const Bytes& orig = fx.volumes[e.volume];
        ASSERT_TRUE(reference::is_item_body(orig, e.position, e.count))
            << "a write of " << e.count << " bytes at " << e.position;
        Bytes body(orig.begin() + e.position, orig.begin() + e.position + e.count);
        auto fixed = reference::repaired(body);
        ASSERT_TRUE(fixed.has_value());
        EXPECT_EQ(Bytes(clean.volumes[e.volume].begin() + e.position,
                        clean.volumes[e.volume].begin() + e.position + e.count),
                  *fixed);
    }
    size_t successes = 0;
    for (size_t at = clean.out.find(" Successfully fixed-up"); at != std::string::npos;
         at = clean.out.find(" Successfully fixed-up", at + 1))
        successes++;
    EXPECT_EQ(successes, writes);
    for (size_t v = 0; v < fx.volumes.size(); v++)
        EXPECT_EQ(clean.volumes[v].size(), fx.volumes[v].size());
}

// What the run with call n failing must leave: the original volumes with
// the clean run's writes made before call n.
std::vector<Bytes> bytes_before(const Fixture& fx, const memhost::Result& clean, uint64_t n)
{
    std::vector<Bytes> expect = fx.volumes;
    for (uint64_t i = 0; i + 1 < n; i++) {
        const Event& e = clean.events[i];
        if (e.call != Call::WRITE)
            continue;
        const Bytes& done = clean.volumes[e.volume];
        std::copy(done.begin() + e.position, done.begin() + e.position + e.count,
                  expect[e.volume].begin() + e.position);
    }
    return expect;
}

struct Expected {
    std::string out;
    int status;
};

Expected expected_failure(const memhost::Result& clean, uint64_t n, int code, const std::string& path)
{
    const std::vector<Event>& ev = clean.events;
    const Event& e = ev[n - 1];
    std::string out = clean.out.substr(0, static_cast<size_t>(e.out_before));
    bool written = false, written_here = false;
    for (uint64_t i = 0; i + 1 < n; i++)
        if (ev[i].call == Call::WRITE) {
            written = true;
            written_here |= ev[i].volume == e.volume;
        }
    int w = written ? 1 : 0;
    // A defect left unrepaired before the failure marks the run whatever ends it.
    if (out.find(" ***Unable to fixup") != std::string::npos)
        w |= 4;
    std::string report = std::string("WARNING : Quitting due to error, file was ") +
                         (written_here ? "partially modified" : "unchanged") + ".\n";
    if (e.call == Call::CLOSE)
        return {clean.out, clean.status};
    if (e.call == Call::OPEN)
        return {out + " Error: Unable to open file " + path + ".\n", 8 | w};
    bool measure = e.call == Call::SEEK && e.whence == HOST_FROM_END;
    bool rewind = e.call == Call::SEEK && n >= 2 && ev[n - 2].call == Call::SEEK &&
                  ev[n - 2].whence == HOST_FROM_END;
    if (measure || rewind)
        return {out + " Error accessing file " + path + ".\n", 8 | w};
    bool repair = e.call == Call::WRITE || e.call == Call::COMMIT ||
                  (e.call == Call::SEEK && n < ev.size() && ev[n].call == Call::WRITE);
    if (!repair)
        return {out + "   ***Received error code " + std::to_string(code) + " while accessing " + path +
                    ".\n" + report,
                4 | w};
    // The clean run printed its success line after the commit; the failed
    // run names the same object in the failed-repair line.
    uint64_t commit = n;
    while (ev[commit - 1].call != Call::COMMIT)
        commit++;
    size_t success_at = static_cast<size_t>(e.out_before);
    std::string success = line_at(clean.out, success_at);
    const std::string head = " Successfully fixed-up error in object ";
    EXPECT_EQ(success.rfind(head, 0), 0u) << success;
    std::string object = success.substr(head.size(), success.find(' ', head.size()) - head.size());
    out += "   ***Received error code " + std::to_string(code) + " while writing " + path + ".\n";
    out += " ***Unable to fixup error detected in object #" + object + " of serial file.\n";
    // A bad-format line the walk printed for this same item (before any
    // further host call) is printed after the failed repair too.
    size_t after = success_at + success.size();
    size_t next_call = commit < ev.size() ? static_cast<size_t>(ev[commit].out_before) : clean.out.size();
    if (next_call > after)
        out += clean.out.substr(after, next_call - after);
    if (e.call == Call::COMMIT) {
        // The bytes reached the file before the flush failed.
        written = written_here = true;
        w = 1;
        report = "WARNING : Quitting due to error, file was partially modified.\n";
    }
    return {out + report, 4 | w};
}

constexpr int CODES[] = {5, 28, 9, 13, 30};

class FailureSweep : public testing::TestWithParam<Fixture> {};

TEST_P(FailureSweep, EachFailingCallIsReportedAndLeavesOnlyReportedRepairs)
{
    const Fixture& fx = GetParam();
    memhost::Setup s = setup_for(fx);
    memhost::Result clean = memhost::run(s);
    ASSERT_EQ(clean.status & 8, 0) << clean.out;
    check_clean_run(fx, clean);
    reference::Run ref = reference::walk(s.path, fx.volumes, s.keys);
    EXPECT_EQ(clean.out, ref.out);
    EXPECT_EQ(clean.volumes, ref.volumes);

    int points = 0, wrong = 0;
    for (uint64_t n = 1;; n++) {
        s.fail_at = n;
        s.fail_error = CODES[n % 5];
        memhost::Result r = memhost::run(s);
        if (r.calls < n) {
            // The run ended before the countdown: the clean run again.
            EXPECT_EQ(n, clean.calls + 1);
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.volumes, clean.volumes);
            break;
        }
        points++;
        ASSERT_LE(n, clean.calls);
        const Event& e = clean.events[n - 1];
        std::vector<Bytes> expect_bytes = bytes_before(fx, clean, n);
        if (e.call == Call::COMMIT) {
            const Event& w = clean.events[n - 2];
            std::copy(clean.volumes[w.volume].begin() + w.position,
                      clean.volumes[w.volume].begin() + w.position + w.count,
                      expect_bytes[w.volume].begin() + w.position);
        }
        if (e.call == Call::CLOSE)
            expect_bytes = clean.volumes;
        Expected x = expected_failure(clean, n, s.fail_error, s.path);
        bool ok = r.out == x.out && r.status == x.status && r.volumes == expect_bytes;
        if (!ok)
            wrong++;
        EXPECT_EQ(r.out, x.out) << "call " << n << " (" << call_name(e.call) << ")";
        EXPECT_EQ(r.status, x.status) << "call " << n << " (" << call_name(e.call) << ")";
        EXPECT_EQ(r.volumes, expect_bytes) << "call " << n << " (" << call_name(e.call) << ")";
    }
    EXPECT_EQ(static_cast<uint64_t>(points), clean.calls);
    std::fprintf(stderr, "[ sweep    ] %s: %d failure points, %d wrong\n", fx.name, points, wrong);
}

// A read the kernel cuts short, or interrupts, is carried on by the host:
// the run is the same as without the cut.
TEST_P(FailureSweep, AReadCutShortByTheKernelChangesNothing)
{
    const Fixture& fx = GetParam();
    memhost::Setup s = setup_for(fx);
    memhost::Result clean = memhost::run(s);
    int reads = 0;
    for (uint64_t n = 1; n <= clean.calls; n++) {
        if (clean.events[n - 1].call != Call::READ)
            continue;
        reads++;
        s.cut_at = n;
        memhost::Result r = memhost::run(s);
        EXPECT_EQ(r.out, clean.out) << "read at call " << n;
        EXPECT_EQ(r.status, clean.status);
        EXPECT_EQ(r.volumes, clean.volumes);
    }
    EXPECT_GT(reads, 0);
    std::fprintf(stderr, "[ sweep    ] %s: %d reads cut short\n", fx.name, reads);
}

// A volume that loses its tail under the tool (the read returns the end of
// the file early): a format error where the volume is the last one or its
// header is being read, the next volume's prompt where it is continued.
TEST_P(FailureSweep, AFileThatShrinksDuringTheWalkEndsAsTheReaderSays)
{
    const Fixture& fx = GetParam();
    memhost::Setup s = setup_for(fx);
    memhost::Result clean = memhost::run(s);
    int reads_in_volume = 0, shrunk = 0;
    for (uint64_t n = 1; n <= clean.calls; n++) {
        const Event& e = clean.events[n - 1];
        if (e.call == Call::OPEN)
            reads_in_volume = 0;
        if (e.call != Call::READ)
            continue;
        // The first two reads of a volume are its header record's, read
        // before the header says whether the volume is continued.
        bool in_header = ++reads_in_volume <= 2;
        if (e.count == 0)
            continue;
        shrunk++;
        s.shrink_at = n;
        memhost::Result r = memhost::run(s);
        std::string before = clean.out.substr(0, static_cast<size_t>(e.out_before));
        ASSERT_EQ(r.out.substr(0, before.size()), before) << "read at call " << n;
        std::string rest = r.out.substr(before.size());
        const Bytes& orig = fx.volumes[e.volume];
        bool continued = !in_header && u16_at(orig, 4 + 14) != 0;
        if (continued) {
            EXPECT_EQ(rest.rfind("Mount Volume " + std::to_string(e.volume + 2) + " of file " + s.path + "\a\n", 0),
                      0u)
                << "read at call " << n << ":\n" << rest;
        } else {
            EXPECT_EQ(rest.rfind("SERIAL file \"" + s.path + "\" has bad record format.\n"
                                 "WARNING : Quitting due to error, file was ",
                                 0),
                      0u)
                << "read at call " << n << ":\n" << rest;
            EXPECT_EQ(r.status & ~1, 4);
        }
        EXPECT_EQ(r.out.find("Received error code"), std::string::npos);
    }
    EXPECT_GT(shrunk, 0);
    std::fprintf(stderr, "[ sweep    ] %s: %d reads meeting an early end of file\n", fx.name, shrunk);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FailureSweep, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
