// Runs the whole tool in memory over volumes, keys and a failure point taken
// from the input, then checks what must hold for any input: the run ends,
// no volume changes length, every byte that changed lies in an item record
// body that the tool repaired as the reference repair does and reported,
// every report of a repair stands for a body written and flushed, and every
// line printed is one of the tool's messages. With no failure injected the
// whole run must also match the reference account of it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "mem_host.h"
#include "reference.h"
#include "support/volume_sets.h"

namespace {

using memhost::Bytes;
using memhost::Call;
using memhost::Event;

[[noreturn]] void fail(const char* what, const memhost::Result& r)
{
    std::fprintf(stderr, "invariant broken: %s\nstatus %d, output:\n%s\n", what, r.status, r.out.c_str());
    std::abort();
}

uint16_t u16_at(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

bool starts_with(const std::string& s, size_t at, const char* prefix)
{
    return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

void check(const memhost::Setup& s, const memhost::Result& r)
{
    // Exit status: one of the outcomes, with bit 0 exactly when a write was
    // made and bit 2 whenever a defect was left unrepaired.
    bool wrote = false;
    for (const Event& e : r.events)
        wrote |= e.call == Call::WRITE && (e.error == 0 || e.done > 0);
    int outcome = r.status & ~5;
    if (outcome != 0 && outcome != 8 && outcome != 32)
        fail("unknown exit status", r);
    if (r.out.find(" ***Unable to fixup") != std::string::npos && (r.status & 4) == 0)
        fail("a defect left unrepaired without exit status bit 2", r);
    if (((r.status & 1) != 0) != wrote)
        fail("exit status bit 0 does not match the writes made", r);

    // Lengths never change; each write is the reference repair of an item
    // record body of the original volume, at that body's place.
    std::vector<Bytes> expect = s.volumes;
    for (size_t v = 0; v < s.volumes.size(); v++)
        if (r.volumes[v].size() != s.volumes[v].size())
            fail("a volume changed length", r);
    for (const Event& e : r.events) {
        if (e.call != Call::WRITE || e.error != 0)
            continue;
        const Bytes& orig = s.volumes[e.volume];
        if (e.position < 4 || e.position + e.count > orig.size())
            fail("a write outside any record body", r);
        if (u16_at(orig, e.position - 4) != 7 || u16_at(orig, e.position - 2) != e.count + 4)
            fail("a write that is not an item record body", r);
        Bytes body(orig.begin() + e.position, orig.begin() + e.position + e.count);
        auto fixed = reference::repaired(body);
        if (!reference::is_defective(body) || !fixed)
            fail("a write of a body the reference would not repair", r);
        std::copy(fixed->begin(), fixed->end(), expect[e.volume].begin() + e.position);
    }
    if (r.volumes != expect)
        fail("bytes changed other than by the repairs written", r);

    // Every line is a known message, and every line ends.
    bool ends = true;
    std::vector<std::string> lines = reference::split_lines(r.out, &ends);
    if (!ends)
        fail("output does not end with a newline", r);
    for (const std::string& line : lines)
        if (!reference::is_known_line(line, s.path))
            fail("an unknown output line", r);

    // A success line follows a write and its flush, both successful, with
    // no other host call in between; such a pair is followed by one.
    size_t successes = 0, flushed = 0;
    for (size_t at = r.out.find(" Successfully fixed-up"); at != std::string::npos;
         at = r.out.find(" Successfully fixed-up", at + 1))
        successes++;
    for (size_t i = 1; i < r.events.size(); i++) {
        const Event& w = r.events[i - 1];
        const Event& c = r.events[i];
        if (w.call != Call::WRITE || w.error != 0)
            continue;
        if (c.call != Call::COMMIT)
            fail("a write not followed by its flush", r);
        size_t at = static_cast<size_t>(c.out_before);
        if (c.error == 0) {
            flushed++;
            if (!starts_with(r.out, at, " Successfully fixed-up error in object "))
                fail("a flushed repair without its success line", r);
        } else if (!starts_with(r.out, at, "   ***Received error code ")) {
            fail("a failed flush without its error line", r);
        }
    }
    if (r.events.size() > 0 && r.events.back().call == Call::WRITE && r.events.back().error == 0)
        fail("a write never flushed", r);
    if (successes != flushed)
        fail("a success line for a body not written and flushed", r);

    // Without an injected failure the host fails nothing but opens past the
    // last volume, and the tool reports no access error.
    if (s.fail_at == 0) {
        for (const Event& e : r.events)
            if (e.error != 0 && e.call != Call::OPEN)
                fail("a host call failed with no failure injected", r);
        if (r.out.find("Received error code") != std::string::npos)
            fail("an error code reported with no failure injected", r);
    }
}

// A volume whose start plomek-set would take for a FAT boot sector or a
// partition table: a jump then a sector size, or the 55AA mark at 510.
bool looks_like_image(const Bytes& v)
{
    if (v.size() < 512)
        return false;
    return (v[0] == 0xE9 || v[0] == 0xEB) || (v[510] == 0x55 && v[511] == 0xAA);
}

// plomek-set over the same volumes, one path a volume. Where plomek's run
// was not ended by its prompt (Ctrl-C, no keyboard) or by a volume it could
// not open, the set's run makes the same host calls and must end alike; a
// check of read-only volumes must then print what the repair run printed,
// with each repair only said, and write nothing.
void check_set(const memhost::Setup& plomek, const memhost::Result& want)
{
    memhost::Setup s = plomek;
    s.keys.clear();
    // As many paths as plomek walked volumes: one more would be reported.
    for (int k = 0; k == 0 || k < want.opens; k++)
        s.paths.push_back("/mem/disk" + std::to_string(k + 1) + "/FILE.SER");
    // plomek-set first looks at the start of each volume (open, size, read,
    // close), to tell disk images from serial files: its later calls are
    // plomek's, numbered on. Volumes that look like images are left out.
    for (const Bytes& v : s.volumes)
        if (looks_like_image(v))
            return;
    uint64_t look = 0;
    for (size_t k = 0; k < s.paths.size(); k++)
        look += k < s.volumes.size() && s.volumes[k].empty() ? 3 : 4;
    if (s.fail_at != 0)
        s.fail_at += look;
    if (s.cut_at != 0)
        s.cut_at += look;
    memhost::Result got = memhost::run(s);
    bool comparable = (want.status & (8 | 32)) == 0;
    std::string out = comparable ? sets::as_set_output(want.out, plomek.path, s.paths) : "";
    if (comparable && (got.out != out || got.status != want.status || got.volumes != want.volumes))
        fail("plomek-set differs from plomek", got);

    s.read_only = true;
    s.fail_at = 0;
    s.cut_at = 0;
    std::vector<std::string> args{"-n"};
    args.insert(args.end(), s.paths.begin(), s.paths.end());
    memhost::Result check = memhost::run(s, args);
    for (const Event& e : check.events)
        if (e.call == Call::WRITE || e.call == Call::COMMIT)
            fail("a check wrote", check);
    if (check.volumes != s.volumes)
        fail("a check changed a volume", check);
    if (comparable && plomek.fail_at == 0) {
        std::string check_out = sets::as_check_output(out);
        if (check.out != check_out || check.status != sets::as_check_status(want.status, check_out))
            fail("a check differs from the repair run", check);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_input::Input in = fuzz_input::decode(data, size);
    memhost::Setup s;
    s.volumes = in.volumes;
    for (uint8_t k : in.keys)
        s.keys.push_back(memhost::key_of_byte(k));
    s.fail_at = in.fail_at;
    s.fail_error = in.fail_error == 0 ? 5 : in.fail_error;
    s.cut_at = in.cut_at;
    s.trace_output = true;
    memhost::Result r = memhost::run(s);
    check(s, r);
    if (in.fail_at == 0) {
        // With every call succeeding the run is fully known: the reference
        // account must give the same output, status and bytes.
        reference::Run ref = reference::walk(s.path, s.volumes, s.keys);
        if (ref.out != r.out)
            fail(("output differs from the reference, which prints:\n" + ref.out).c_str(), r);
        if (ref.status != r.status)
            fail("exit status differs from the reference", r);
        if (ref.volumes != r.volumes)
            fail("bytes differ from the reference", r);
    }
    check_set(s, r);
    if (in.cut_at != 0) {
        // The cut read must not change the run at all.
        memhost::Setup whole = s;
        whole.cut_at = 0;
        memhost::Result w = memhost::run(whole);
        if (w.out != r.out || w.status != r.status || w.volumes != r.volumes)
            fail("a read cut short by the kernel changed the run", r);
    }
    return 0;
}
