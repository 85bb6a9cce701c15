// plomek-set end to end: a set of volumes held as files, one folder a volume
// under the same file name, walked and repaired without a terminal, checked
// without a write, and compared with what plomek makes of the same volumes
// through its prompt.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_tool.h"
#include "support/volume_sets.h"

using ser::Bytes;
using ser::File;

namespace {

const std::string NOT_MODIFIED = "Finished successfully , file was not modified.\n";
const std::string MODIFIED = "Finished successfully , file was modified.\n";
const std::string UNCHANGED = "WARNING : Quitting due to error, file was unchanged.\n";

std::string fixed(unsigned object)
{
    return " Successfully fixed-up error in object " + std::to_string(object) + " of serial file.\n";
}

std::string would(unsigned object)
{
    return " Would fix-up error in object " + std::to_string(object) + " of serial file.\n";
}

std::string continuing(unsigned volume, const std::string& path)
{
    return "Continuing with Volume " + std::to_string(volume) + " of file " + path + "\n";
}

// Volume k as the file DATA.SER in the folder diskk.
struct Disks {
    tool::TempDir dir;
    std::vector<std::string> paths;

    explicit Disks(const std::vector<Bytes>& volumes)
    {
        for (size_t k = 1; k <= volumes.size(); k++) {
            std::string folder = dir.file("disk" + std::to_string(k));
            EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
            paths.push_back(folder + "/DATA.SER");
            tool::write_file(paths.back(), volumes[k - 1]);
        }
    }

    std::vector<Bytes> bytes() const
    {
        std::vector<Bytes> all;
        for (const std::string& p : paths)
            all.push_back(tool::read_file(p));
        return all;
    }

    // The files read-only, and the folders open to the user who reads them.
    void make_read_only() const
    {
        EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
        for (const std::string& p : paths)
            EXPECT_EQ(chmod(p.c_str(), 0444), 0);
    }
};

using tool::run_set;

// plomek-set as a user to whom read-only files are read-only: root writes
// any file whatever its mode, so root's run drops to nobody first.
tool::Result run_set_as_reader(std::vector<std::string> args)
{
    args.insert(args.begin(), PLOMEK_SET_BIN);
    if (geteuid() == 0)
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return tool::run_command(args);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct PlomekRun {
    std::string path;
    std::string out;
    int status;
    std::vector<Bytes> volumes;
};

// plomek over the volumes, each put in turn at one path when it asks.
PlomekRun run_plomek_through_prompt(const std::vector<Bytes>& volumes)
{
    tool::TempDir dir;
    std::vector<std::string> files;
    for (size_t k = 1; k <= volumes.size(); k++) {
        files.push_back(dir.file("vol" + std::to_string(k)));
        tool::write_file(files.back(), volumes[k - 1]);
    }
    PlomekRun r;
    r.path = dir.file("DATA.SER");
    auto mount = [&](size_t k) {
        std::string staged = r.path + ".new";
        EXPECT_EQ(link(files[k - 1].c_str(), staged.c_str()), 0);
        EXPECT_EQ(rename(staged.c_str(), r.path.c_str()), 0);
    };
    mount(1);
    // The report through a pipe, so that it is the same bytes on every
    // system; the key is struck once the prompt is there.
    tool::PipedRun run({r.path});
    for (size_t next = 2; next <= volumes.size(); next++) {
        if (!run.wait_for("Mount Volume " + std::to_string(next) + " of file " + r.path + "\a\n" +
                          "  Strike any key to continue ...  Ctrl-C quits\n"))
            break;
        mount(next);
        run.pty.type("x");
    }
    r.status = run.finish();
    r.out = run.printed();
    for (const std::string& f : files)
        r.volumes.push_back(tool::read_file(f));
    return r;
}

class VolumeSets : public testing::TestWithParam<sets::VolumeSet> {};

TEST_P(VolumeSets, AreWalkedAndRepairedAsPlomekDoesThroughItsPrompt)
{
    const sets::VolumeSet& set = GetParam();
    PlomekRun want = run_plomek_through_prompt(set.volumes);
    ASSERT_NE(want.out.find("Mount Volume " + std::to_string(set.volumes.size())), std::string::npos)
        << "plomek did not reach the last volume:\n" << want.out;
    Disks d(set.volumes);
    tool::Result r = run_set(d.paths);
    EXPECT_EQ(r.out, sets::as_set_output(want.out, want.path, d.paths));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(d.bytes(), want.volumes);
}

TEST_P(VolumeSets, AreCheckedWithoutAByteChangedAlsoWhenReadOnly)
{
    const sets::VolumeSet& set = GetParam();
    PlomekRun want = run_plomek_through_prompt(set.volumes);
#ifdef PLOMEK_TARGET_WINDOWS
    // Making a file read-only to its user is a POSIX affair here (wine runs
    // as the user who owns the files).
    const bool read_only_cases[] = {false};
#else
    const bool read_only_cases[] = {false, true};
#endif
    for (bool read_only : read_only_cases) {
        for (const char* option : {"--check", "-n"}) {
            SCOPED_TRACE(std::string(option) + (read_only ? ", read-only" : ""));
            Disks d(set.volumes);
            if (read_only)
                d.make_read_only();
            auto args = with({option}, d.paths);
            tool::Result r = read_only ? run_set_as_reader(args) : run_set(args);
            std::string expect = sets::as_check_output(sets::as_set_output(want.out, want.path, d.paths));
            EXPECT_EQ(r.out, expect);
            EXPECT_EQ(r.status, sets::as_check_status(want.status, expect));
            EXPECT_EQ(d.bytes(), set.volumes);
            if (read_only) {
                // The files really are read-only to that user.
                tool::Result repair = run_set_as_reader(d.paths);
                EXPECT_EQ(repair.out, " Error: Unable to open file " + d.paths[0] + ".\n   (" +
                                          std::strerror(EACCES) + ")\n");
                EXPECT_EQ(repair.status, 8);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, VolumeSets, testing::ValuesIn(sets::volume_sets()),
                         [](const testing::TestParamInfo<sets::VolumeSet>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// An item record cut by the end of volume 1: its tag is mended with the body
// bytes on volume 1 alone, before the hand-over to volume 2.

TEST(PlomekSet, ACutItemIsMendedWithTheBytesOnItsVolume)
{
    enum Outcome { FIXED, UNABLE, SILENT };
    struct Case {
        const char* what;
        std::string before;  // the cut item's body from index 8, '_' for NUL
        size_t present;      // body bytes on volume 1
        std::string after;
        Outcome outcome;
        std::string detail;  // what -v shows after the outcome line
    };
    const std::vector<Case> cases = {
        {"3 characters, the NUL the last byte on volume 1", "ABC_ttnamename_", 12, "_BC_ttnamename_", FIXED,
         "tag \"ABC\" -> \"\", name \"\" -> \"\""},
        {"4 characters, the moved NUL the last byte on volume 1", "WXYZ_tnnnnnnnnnn_", 19, "_XYZ__WXYZ_nnnnn_",
         FIXED, "tag \"WXYZ\" -> \"\", name \"nnnnn\" -> \"WXYZ\""},
        {"4 characters, one byte short of room on volume 1", "WXYZ_tnnnnnnnnnn_", 18, "WXYZ_tnnnnnnnnnn_",
         UNABLE, ""},
        {"the NUL not on volume 1", "ABCDEFGH_nnn_", 14, "ABCDEFGH_nnn_", UNABLE, ""},
        {"the first tag byte the last byte on volume 1", "Q_nnnn_", 9, "Q_nnnn_", UNABLE, ""},
        {"the first tag byte past the end of volume 1", "Q_nnnn_", 8, "Q_nnnn_", SILENT, ""},
    };
    for (const Case& c : cases) {
        const sets::CutItemSet original = sets::cut_item_set(c.before, c.present);
        const sets::CutItemSet repaired = sets::cut_item_set(c.after, c.present);
        for (const char* option : {"", "--check", "-v"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + (*option ? option : "repair"));
            Disks d(original.volumes);
            const bool check = std::string(option) == "--check";
            std::string line = c.outcome == SILENT   ? ""
                               : c.outcome == UNABLE ? " ***Unable to fixup error detected in object #1 of serial file.\n"
                               : check               ? would(1)
                                                     : fixed(1);
            if (std::string(option) == "-v" && c.outcome == FIXED)
                line += "   Volume 1 (" + d.paths[0] + "), item record at offset " +
                        std::to_string(original.item_at) + ": " + c.detail + ".\n";
            std::vector<std::string> args = d.paths;
            if (*option)
                args.insert(args.begin(), option);
            tool::Result r = run_set(args);
            EXPECT_EQ(r.out, line + continuing(2, d.paths[1]) + NOT_MODIFIED);
            EXPECT_EQ(r.status, c.outcome == SILENT ? 0 : c.outcome == UNABLE || check ? 4 : 1);
            EXPECT_EQ(d.bytes(), c.outcome == FIXED && !check ? repaired.volumes : original.volumes);
        }
    }
}

// ---------------------------------------------------------------------------
// Paths that do not match the set: too few, too many, in the wrong order.

// Two volumes; the first has a defect, the second is clean.
std::vector<Bytes> two_volumes()
{
    File v1, v2;
    v1.volume_header(1, 1, 1).object(2).item(0, "Q", "name").item(10, ".b");
    v1.cut(v1.size() - 4);
    v2.volume_header(2, 1, 0).object(1).raw(Bytes(4, ser::DATA)).item(0, ".c");
    return {v1.bytes, v2.bytes};
}

TEST(PlomekSet, PathsThatDoNotMatchTheSetAreNamed)
{
    const std::vector<Bytes> original = two_volumes();
    std::vector<Bytes> repaired = original;
    repaired[0][24 + 26 + 4 + 8] = 0;  // the tag of the item after the header and object
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "1", "2", "3": the paths of the disks
        std::string out;                // "%1" .. "%3": the same paths
        int status;
        std::vector<Bytes> after;
    };
    const std::vector<Case> cases = {
        {"too few", {"1"},
         fixed(1) + " Error: File %1 continues on Volume 2, but no path was given for it.\n", 9, {repaired[0], original[1]}},
        {"too few, checked", {"-n", "1"},
         would(1) + " Error: File %1 continues on Volume 2, but no path was given for it.\n", 12, original},
        {"too many", {"1", "2", "3"},
         fixed(1) + continuing(2, "%2") + NOT_MODIFIED +
             "WARNING : The file ended on Volume 2, but 3 volume paths were given.\n",
         5, repaired},
        {"too many, checked", {"1", "2", "3", "--check"},
         would(1) + continuing(2, "%2") + NOT_MODIFIED +
             "WARNING : The file ended on Volume 2, but 3 volume paths were given.\n",
         4, original},
        {"wrong order", {"2", "1"}, "File \"%2\" is wrong volume , need Vol #1.\n" + UNCHANGED, 4, original},
        // After an error the walk cannot tell how many volumes there are:
        // the paths not reached are not counted against the set.
        {"a volume twice, then more", {"1", "1", "2"},
         fixed(1) + continuing(2, "%1") + "File \"%1\" is wrong volume , need Vol #2.\n" + UNCHANGED, 5,
         {repaired[0], original[1]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disks d(original);
        std::string extra = d.dir.file("disk3/DATA.SER");  // never opened, so never made
        auto path_of = [&](const std::string& n) { return n == "3" ? extra : d.paths.at(std::stoul(n) - 1); };
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a.size() == 1 && std::isdigit(a[0]) ? path_of(a) : a);
        std::string out = c.out;
        for (const char* n : {"1", "2", "3"})
            out = sets::replace_all(out, std::string("%") + n, path_of(n));
        tool::Result r = run_set(args);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(d.bytes(), c.after);
    }
}

// ---------------------------------------------------------------------------
// --verbose: the line after each repair shows what it changed.

TEST(PlomekSet, VerboseShowsTheTagAndTheNameBeforeAndAfterEachRepair)
{
    File f;
    f.volume_header(1, 1).object(5);
    std::vector<size_t> at;
    auto item = [&](std::string_view tag, std::string_view name) {
        at.push_back(f.size());
        f.item(2, tag, name);
    };
    item("AB", "n1");
    item("LEDGR", "ledger");
    item("LONGTAG", "the name");  // the text's last byte stands where the name field begins
    item("\x01\"\\", "a\tb");   // bytes that would not show as themselves
    item(".ok", "fine");          // no defect, no line
    auto detail = [&](size_t i, const std::string& path, const std::string& rest) {
        return "   Volume 1 (" + path + "), item record at offset " + std::to_string(at[i]) + ": " + rest + ".\n";
    };
    for (const char* option : {"-v", "-nv"}) {
        SCOPED_TRACE(option);
        Disks d({f.bytes});
        const std::string& p = d.paths[0];
        bool check = std::string(option) == "-nv";
        std::string outcome = check ? would(1) : fixed(1);
        tool::Result r = run_set({option, p});
        EXPECT_EQ(r.out, outcome + detail(0, p, "tag \"AB\" -> \"\", name \"n1\" -> \"n1\"") +
                             outcome + detail(1, p, "tag \"LEDGR\" -> \"\", name \"ledger\" -> \"LEDGR\"") +
                             outcome + detail(2, p, "tag \"LONGTAG\" -> \"\", name \"G\" -> \"LONGTAG\"") +
                             outcome + detail(3, p, "tag \"\\x01\\x22\\x5C\" -> \"\", name \"a\\x09b\" -> \"a\\x09b\"") +
                             (check ? NOT_MODIFIED : MODIFIED));
        EXPECT_EQ(r.status, check ? 4 : 1);
        EXPECT_EQ(d.bytes()[0] == f.bytes, check);
    }
}

// ---------------------------------------------------------------------------
// The command line.

const std::string USAGE =
    "Tessary Serial File Fix Utility Version 1.0\n"
    "   Usage:   plomek-set [--check|-n] [--verbose|-v] [--name PATH] [--undo FILE] [--copy-to DIR]\n"
    "                      <volume1> [<volume2> ...]\n"
    "            plomek-set --revert FILE [--check|-n] [<volume1> ...]\n"
    "       volumeN       :   full pathname to the .SER file of volume N, including the .SER,\n"
    "                         or to a FAT disk image that holds it\n"
    "       --name PATH   :   the file inside each disk image (else its only .SER file)\n"
    "       --check, -n   :   only check: open every volume read-only, write nothing\n"
    "       --verbose, -v :   after each repair, show the tag and name bytes it changes\n"
    "       --undo FILE   :   first record every write, with the bytes it replaces, in the new FILE\n"
    "       --revert FILE :   put back every byte that the run which wrote FILE changed\n"
    "       --copy-to DIR :   copy each volume (or image) into DIR and repair the copies\n"
    " WARNING: Without --check the files will be modified, so you may wish to first back them up.\n";

// Command lines that end the run before any volume is opened: the file,
// which has a defect, is never touched.
TEST(PlomekSet, CommandLinesThatOpenNothing)
{
    File f;
    f.volume_header(1, 1).object(1).item(0, "Q", "name");
    auto unknown = [](const std::string& word) { return "plomek-set: unknown option '" + word + "'\n" + USAGE; };
    const std::string version = std::string("plomek-set ") + PLOMEK_PROJECT_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;  // "P": the volume's path
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, USAGE, 16},
        {{"-n"}, USAGE, 16},
        {{"--check", "-v"}, USAGE, 16},
        {{"--"}, USAGE, 16},
        {{"-x", "P"}, unknown("-x"), 16},
        {{"-nq", "P"}, unknown("-nq"), 16},
        {{"--verbose=1", "P"}, unknown("--verbose=1"), 16},
        {{"--chek", "P"}, unknown("--chek"), 16},
        {{"P", "--bogus"}, unknown("--bogus"), 16},
        {{"P", "--name"}, "plomek-set: option '--name' needs a path\n" + USAGE, 16},
        {{"--name=/A.SER"}, USAGE, 16},
        {{"P", "--undo"}, "plomek-set: option '--undo' needs a file\n" + USAGE, 16},
        {{"--copy-to"}, "plomek-set: option '--copy-to' needs a folder\n" + USAGE, 16},
        {{"--revert=J", "--undo=K"}, "plomek-set: --revert goes with no --undo, --copy-to or --name\n" + USAGE, 16},
        {{"-n", "--undo=K", "P"}, "plomek-set: --check writes nothing: it goes with no --undo or --copy-to\n" + USAGE, 16},
        {{"--help"}, USAGE, 0},
        {{"P", "--help"}, USAGE, 0},
        {{"-h"}, USAGE, 0},
        {{"-n", "-h", "P"}, USAGE, 0},
        {{"--version"}, version, 0},
        {{"-n", "--version", "P"}, version, 0},
        // The first word that ends the run decides.
        {{"--chek", "--help", "P"}, unknown("--chek"), 16},
        {{"--help", "--chek", "P"}, USAGE, 0},
        // After "--" they are paths like any other.
        {{"--", "--help"}, " Error: Unable to open file --help.\n", 8},
    };
    for (const Case& c : cases) {
        Disks d({f.bytes});
        std::vector<std::string> real;
        std::string shown;
        for (const std::string& a : c.args) {
            real.push_back(a == "P" ? d.paths[0] : a);
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        tool::Result r = run_set(real, d.dir.path);
        if (c.status == 8)
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);  // the reason line is the next test's
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(d.bytes()[0], f.bytes);
    }
}

// A failed open or move is followed by the system's reason for it, and a
// volume that the tool itself refuses by its own.
TEST(PlomekSet, AFailedOpenIsFollowedByTheSystemsReason)
{
    tool::TempDir dir;
    std::string missing = dir.file("missing/DATA.SER");
    tool::Result r = run_set({"-n", missing});
#ifdef PLOMEK_TARGET_WINDOWS
    // The text is the system's own, in its language: one line in parentheses.
    const std::string head = " Error: Unable to open file " + missing + ".\n   (";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.find('\n', head.size()) + 1, r.out.size());
    EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n");
    EXPECT_GT(r.out.size(), head.size() + 2);
#else
    EXPECT_EQ(r.out, " Error: Unable to open file " + missing + ".\n   (" + std::strerror(ENOENT) + ")\n");
#endif
    EXPECT_EQ(r.status, 8);

}

// Every volume refused gets its reason, whether the size is refused or the
// bytes are no serial file; plomek prints the same lines without it.
TEST(PlomekSet, ARefusedVolumeIsFollowedByItsReason)
{
    const std::string TOO_LARGE = "it is 4294967293 bytes or more, too large for a volume";
    const std::string NO_HEADER = "it does not begin with a serial volume header";
    File serial;
    serial.volume_header(1, 1).object(1).item(0, ".", "name");
    Bytes text;
    for (char c : std::string("Dear diary,\nnothing to report.\n"))
        text.push_back(static_cast<uint8_t>(c));
    Bytes random;
    for (uint32_t i = 0, x = 2463534242u; i < 300; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        random.push_back(static_cast<uint8_t>(x));
    }
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t size;  // the file grown (sparse) to this size; 0: as written
        std::string line;
        std::string reason;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, "access", "it is empty", 8},
        {"largest refused", serial.bytes, 0xFFFFFFFDull, "access", TOO_LARGE, 8},
        {"4 GiB - 1", serial.bytes, 0xFFFFFFFFull, "access", TOO_LARGE, 8},
        {"text", text, 0, "format", NO_HEADER, 4},
        {"random bytes", random, 0, "format", NO_HEADER, 4},
        {"a header cut short", Bytes(serial.bytes.begin(), serial.bytes.begin() + 2), 0, "format", NO_HEADER, 4},
    };
    tool::TempDir dir;
    std::string path = dir.file("V.SER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool::write_file(path, c.bytes);
        if (c.size != 0) {
            struct stat st;
            if (truncate(path.c_str(), static_cast<off_t>(c.size)) != 0 || stat(path.c_str(), &st) != 0 ||
                st.st_blocks > 2048)
                GTEST_SKIP() << "the temporary file system does not take sparse files of 4 GiB";
        }
        std::string line = c.line == "access" ? " Error accessing file " + path + ".\n"
                                              : "SERIAL file \"" + path + "\" has bad record format.\n" + UNCHANGED;
        tool::Result plain = tool::run({path});
        EXPECT_EQ(plain.out, line);
        EXPECT_EQ(plain.status, c.status);
        // The reason comes right after the line it explains.
        std::string explained = line;
        explained.insert(line.find('\n') + 1, "   (" + c.reason + ")\n");
        tool::Result set = run_set({"-n", path});
        EXPECT_EQ(set.out, explained);
        EXPECT_EQ(set.status, c.status);
    }
}

TEST(PlomekSet, OptionsStandAnywhereBeforeADoubleDash)
{
    File f;
    f.volume_header(1, 1).object(1).item(0, "Q", "name");
    Disks d({f.bytes});
    // An option after the path is an option still: this run writes nothing.
    tool::Result late = run_set({d.paths[0], "-n"});
    EXPECT_EQ(late.out, would(1) + NOT_MODIFIED);
    EXPECT_EQ(late.status, 4);
    EXPECT_EQ(d.bytes()[0], f.bytes);
    // After "--" every word is a path, one that begins with a dash too.
    tool::Result dashed = run_set({"--", "-n"}, d.dir.path);
    EXPECT_EQ(dashed.out.rfind(" Error: Unable to open file -n.\n", 0), 0u) << dashed.out;
    EXPECT_EQ(dashed.status, 8);
}

// ---------------------------------------------------------------------------
// The README's worked example, on the bundled two-volume sample.

TEST(PlomekSet, AFileThatGoesOnPastVolume65535EndsThere)
{
    // Volume numbers are 16 bits: after 65,535 continued volumes there is
    // none to go on with. Each volume is a header and nothing else, saying
    // that the file goes on; the first has a repair, which stays.
#ifdef PLOMEK_TARGET_WINDOWS
    GTEST_SKIP() << "a Windows command line holds 32,767 characters, too few for 65,535 paths";
#endif
    constexpr unsigned LAST = 65535;
    // In memory where the system has it: 65,535 files are made and removed
    // in a third of the time a disk takes.
    tool::TempDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
    std::vector<std::string> names;
    std::string want;
    for (unsigned k = 1; k <= LAST; k++) {
        File v;
        v.volume_header(static_cast<uint16_t>(k), 1, 1);
        if (k == 1) {
            v.object(1).item(0, "Q", "name");
            want += fixed(1);
        } else {
            want += continuing(k, std::to_string(k));
        }
        names.push_back(std::to_string(k));
        tool::write_file(dir.file(names.back()), v.bytes);
    }
    want += " Error: File 65535 goes on past Volume 65535.\n";
    tool::Result r = tool::run_set(names, dir.path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 8 | 1);
    EXPECT_EQ(tool::read_file(dir.file("1"))[50 + 12], 0);  // the repair's tag byte
}

TEST(PlomekSet, TheBundledSampleSetIsCheckedThenRepaired)
{
    tool::TempDir dir;
    for (const char* disk : {"disk1", "disk2"}) {
        ASSERT_EQ(mkdir(dir.file(disk).c_str(), 0755), 0);
        std::string file = std::string(disk) + "/DATA.SER";
        tool::write_file(dir.file(file), tool::read_file(PLOMEK_SOURCE_DIR "/examples/set/" + file));
    }
    auto in_dir = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"disk1/DATA.SER", "disk2/DATA.SER"});
        return tool::run_set(args, dir.path);
    };
    tool::Result check = in_dir({"-nv"});
    EXPECT_EQ(check.out,
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 1 (disk1/DATA.SER), item record at offset 86: tag \"LEDGR\" -> \"\", name \"ledger-2027\" -> \"LEDGR\".\n"
              "Continuing with Volume 2 of file disk2/DATA.SER\n"
              " Would fix-up error in object 1 of serial file.\n"
              "   Volume 2 (disk2/DATA.SER), item record at offset 88: tag \"ab\" -> \"\", name \"draft\" -> \"draft\".\n"
              " Would fix-up error in object 2 of serial file.\n"
              "   Volume 2 (disk2/DATA.SER), item record at offset 144: tag \"NOTES\" -> \"\", name \"memo-2027\" -> \"NOTES\".\n"
              "Finished successfully , file was not modified.\n");
    EXPECT_EQ(check.status, 4);
    tool::Result repair = in_dir({});
    EXPECT_EQ(repair.out,
              " Successfully fixed-up error in object 1 of serial file.\n"
              "Continuing with Volume 2 of file disk2/DATA.SER\n"
              " Successfully fixed-up error in object 1 of serial file.\n"
              " Successfully fixed-up error in object 2 of serial file.\n"
              "Finished successfully , file was modified.\n");
    EXPECT_EQ(repair.status, 1);
    tool::Result again = in_dir({"--check"});
    EXPECT_EQ(again.out, "Continuing with Volume 2 of file disk2/DATA.SER\n"
                         "Finished successfully , file was not modified.\n");
    EXPECT_EQ(again.status, 0);
}

}  // namespace
