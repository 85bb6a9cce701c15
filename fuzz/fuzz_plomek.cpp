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
#include "image/source.h"
#include "mem_host.h"
#include "reference.h"
#include "serial/record.h"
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
        if (!reference::is_item_body(orig, e.position, e.count))
            fail("a write that is not an item record body, or the part of a cut one on its volume", r);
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

// A volume that begins as a serial file: plomek-set takes it as one, with
// no look at its end.
bool serial_head(const Bytes& v)
{
    return v.size() >= 8 && (v[0] | v[1] << 8) == RECORD_VOLUME_HEADER && (v[4] | v[5] << 8) == SIGNATURE_FIRST &&
           (v[6] | v[7] << 8) == SIGNATURE_SECOND;
}

// plomek-set reads the last sector of a file of whole sectors that is not
// a serial file, for the containers known by their end.
bool tail_read(const Bytes& v)
{
    return !serial_head(v) && v.size() >= SOURCE_TAIL && v.size() % SOURCE_TAIL == 0;
}

// The host calls of plomek-set's look at a volume: open, size, a read of
// its head and close (no read for an empty one); a volume that is no serial
// file has its first sector read again through the image layer, and its
// last one read when it is of whole sectors.
uint64_t look_calls(const Bytes& v)
{
    if (v.empty())
        return 3;
    return 4 + !serial_head(v) + tail_read(v);
}

// A volume whose start plomek-set would take for a FAT boot sector or a
// partition table (a jump then a sector size, or the 55AA mark at 510), or
// that a container format recognises, by its head or its end.
bool looks_like_image(const Bytes& v)
{
    if (serial_head(v))
        return false;
    if (v.size() >= 512 && ((v[0] == 0xE9 || v[0] == 0xEB) || (v[510] == 0x55 && v[511] == 0xAA)))
        return true;
    size_t head = v.size() < SOURCE_HEAD ? v.size() : SOURCE_HEAD;
    // The last format, the raw image, takes anything.
    for (size_t f = 0; f + 1 < source_format_count; f++) {
        const SourceOps* ops = source_formats[f];
        if (ops->recognise(v.data(), head, v.size()))
            return true;
        if (ops->recognise_tail != nullptr && tail_read(v) &&
            ops->recognise_tail(v.data() + v.size() - SOURCE_TAIL, SOURCE_TAIL, v.size()))
            return true;
    }
    return false;
}

// plomek-set alone says why a volume it cannot walk is refused (it does not
// begin with its header; what the disk image it is holds): those lines are
// the tests' to check, and are left out here.
std::string without_reasons(const std::string& out)
{
    std::string kept;
    for (const std::string& line : sets::lines_of(out))
        if (line != "   (it does not begin with a serial volume header)\n" && line.rfind("   (a disk image", 0) != 0)
            kept += line;
    return kept;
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
    // plomek-set first looks at each volume (look_calls), to tell disk
    // images from serial files: its later calls are plomek's, numbered on.
    // Volumes that look like images are left out.
    for (const Bytes& v : s.volumes)
        if (looks_like_image(v))
            return;
    // plomek found a disk image that it cannot walk: it looked inside with
    // calls of its own, which plomek-set makes elsewhere.
    if (want.out.find("   (a disk image") != std::string::npos)
        return;
    uint64_t look = 0;
    for (size_t k = 0; k < s.paths.size(); k++)
        look += look_calls(k < s.volumes.size() ? s.volumes[k] : Bytes());
    if (s.fail_at != 0)
        s.fail_at += look;
    if (s.cut_at != 0)
        s.cut_at += look;
    memhost::Result got = memhost::run(s);
    bool comparable = (want.status & (8 | 32)) == 0;
    std::string out = comparable ? sets::as_set_output(want.out, plomek.path, s.paths) : "";
    if (comparable && (without_reasons(got.out) != out || got.status != want.status || got.volumes != want.volumes))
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
        if (without_reasons(check.out) != check_out || check.status != sets::as_check_status(want.status, check_out))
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
        // What a file that is a disk image holds is the image layer's to
        // tell, not the walk's: the line that says so is left out.
        reference::Run ref = reference::walk(s.path, s.volumes, s.keys);
        if (ref.out != without_reasons(r.out))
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
