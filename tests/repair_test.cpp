// The repair of item records with a defective tag, end to end: what the tool
// prints, how it ends, and every byte of the file afterwards. The failures
// of the write-back are made real with strace's fault injection.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "support/run_tool.h"

using ser::Bytes;
using ser::File;
using ser::item_body_text;

namespace {

std::string fixed(unsigned object)
{
    return " Successfully fixed-up error in object " + std::to_string(object) +
           " of serial file.\n";
}

std::string unable(unsigned object)
{
    return " ***Unable to fixup error detected in object #" + std::to_string(object) +
           " of serial file.\n";
}

std::string write_error(int code, const std::string& path)
{
    return "   ***Received error code " + std::to_string(code) + " while writing " + path + ".\n";
}

const std::string MODIFIED = "Finished successfully , file was modified.\n";
const std::string NOT_MODIFIED = "Finished successfully , file was not modified.\n";
const std::string PARTIAL = "WARNING : Quitting due to error, file was partially modified.\n";
const std::string UNCHANGED = "WARNING : Quitting due to error, file was unchanged.\n";

// A name of nine characters from index 14.
constexpr std::string_view M = "mmmmmmmmm_";

}  // namespace

TEST(Repair, RewritesEachTagAsTheTableSaysAndNothingElse)
{
    enum Outcome { FIXED, UNABLE, SILENT };
    struct Case {
        const char* what;
        std::string before;  // body from index 8
        std::string after;
        Outcome outcome;
    };
    const std::string m(M);
    const std::vector<Case> cases = {
        {"1 character", "A_tttt" + m, "__tttt" + m, FIXED},
        {"2 characters", "AB_ttt" + m, "_B_ttt" + m, FIXED},
        {"3 characters", "ABC_tt" + m, "_BC_tt" + m, FIXED},
        {"3 characters, body ends at the NUL", "ABC_", "_BC_", FIXED},
        {"4 characters", "ABCD_t" + m, "_BCD__ABCD_mmmm_", FIXED},
        {"5 characters", "ABCDE_" + m, "_BCDE_ABCDE_mmm_", FIXED},
        {"6 characters", "ABCDEF_mmmmmmmm_", "_BCDE_ABCDEF_mm_", FIXED},
        {"7 characters", "ABCDEFG_mmmmmmm_", "_BCDE_ABCDEFG_m_", FIXED},
        {"4 characters, moved NUL on the last body byte", "ABCD_tmmmmm", "_BCD__ABCD_", FIXED},
        {"12 characters, moved NUL on the last body byte", "ABCDEFGHIJKL_mmmmmm",
         "_BCDE_ABCDEFGHIJKL_", FIXED},
        {"4 characters, one byte short of room", "ABCD_tmmmm", "ABCD_tmmmm", UNABLE},
        {"12 characters, one byte short of room", "ABCDEFGHIJKL_mmmmm", "ABCDEFGHIJKL_mmmmm",
         UNABLE},
        {"no NUL before the end of the body", "ABCDEFmmmm", "ABCDEFmmmm", UNABLE},
        {"body of 9 bytes, a character at index 8", "A", "A", UNABLE},
        {"tag begins with '.'", ".BCDE_mmm_", ".BCDE_mmm_", SILENT},
        {"tag begins with NUL", "_BCDEFmmm_", "_BCDEFmmm_", SILENT},
        // The object record before it left 0x0B at index 8 of the buffer.
        {"body of 8 bytes", "", "", SILENT},
    };
    tool::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The item's data has an odd length, and a sound item follows it,
        // which the walk finds only when it skips the same data after the
        // repair as before.
        auto build = [](const std::string& from8) {
            File f;
            f.volume_header(1, 1).object(2).item_raw(item_body_text(3, from8), 3).item(2, ".ok", "next");
            return f.bytes;
        };
        std::string path = dir.file("TABLE.SER");
        tool::write_file(path, build(c.before));

        auto r = tool::run({path});
        std::string expected = c.outcome == FIXED    ? fixed(1) + MODIFIED
                               : c.outcome == UNABLE ? unable(1) + NOT_MODIFIED
                                                     : NOT_MODIFIED;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        // A defect left as it was is an error left uncorrected, even on a run
        // that finishes.
        EXPECT_EQ(r.status, c.outcome == FIXED ? 1 : c.outcome == UNABLE ? 4 : 0);
        EXPECT_EQ(tool::read_file(path), build(c.after));
    }
}

namespace {

// Where a repair writes: the body of an item record.
struct Span {
    size_t offset;
    size_t length;
    bool operator==(const Span&) const = default;
};

// Several objects, repairs in each, one before the first object record, two
// in one object; item data of odd and even lengths between them.
Bytes several_objects(bool repaired, std::vector<Span>* repairs = nullptr)
{
    File f;
    auto item = [&](uint32_t data_length, const std::string& before, const std::string& after) {
        Bytes b = item_body_text(data_length, repaired ? after : before);
        if (repairs != nullptr && before != after)
            repairs->push_back({f.size() + 4, b.size()});
        f.item_raw(b, data_length);
    };
    const std::string m(M);
    f.volume_header(1, 2);
    item(1, "AB_ttt" + m, "_B_ttt" + m);
    f.object(3);
    item(7, ".ok_tt" + m, ".ok_tt" + m);
    item(0, "ABCDE_" + m, "_BCDE_ABCDE_mmm_");
    item(5, "WXYZ_tname_", "_XYZ__WXYZ_");
    f.record(9, 11, Bytes(7, 'Q'));
    f.object(2);
    item(4, "LONGTEXT_mmmmmmm_", "_ONGT_LONGTEXT_m_");
    item(300, "QRS_tt" + m, "_RS_tt" + m);
    return f.bytes;
}

}  // namespace

TEST(Repair, SeveralObjectsGetTheirOwnNumbersAndASecondRunFindsNothing)
{
    tool::TempDir dir;
    std::string path = dir.file("MANY.SER");
    tool::write_file(path, several_objects(false));

    auto first = tool::run({path});
    EXPECT_EQ(first.out, fixed(0) + fixed(1) + fixed(1) + fixed(2) + fixed(2) + MODIFIED);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(tool::read_file(path), several_objects(true));

    auto second = tool::run({path});
    EXPECT_EQ(second.out, NOT_MODIFIED);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(tool::read_file(path), several_objects(true));
}

TEST(Repair, ItemDataPastTheEndOfTheLastVolumeComesAfterTheRepairIsWritten)
{
    tool::TempDir dir;
    std::string path = dir.file("SHORT.SER");
    auto build = [](const std::string& from8) {
        File f;
        f.volume_header(1, 1).object(1).item_raw(item_body_text(10, from8), 10);
        return f.cut(f.size() - 1).bytes;  // the data is one byte short
    };
    tool::write_file(path, build("ABCD_tname_"));

    auto r = tool::run({path});
    EXPECT_EQ(r.out, fixed(1) + "SERIAL file \"" + path + "\" has bad record format.\n" + PARTIAL);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(tool::read_file(path), build("_BCD__ABCD_"));
}

namespace {

// One system call as strace prints it: name(args) = result.
struct Call {
    std::string name;
    std::vector<std::string> args;
    long long result;
};

std::vector<Call> parse_trace(const std::string& text)
{
    std::vector<Call> calls;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t equals = line.rfind(" = ");
        size_t open = line.find('(');
        size_t close = line.rfind(')', equals);
        if (equals == std::string::npos || open == std::string::npos || close == std::string::npos ||
            close < open)
            continue;
        Call c{line.substr(0, open), {}, std::strtoll(line.c_str() + equals + 3, nullptr, 10)};
        std::string args = line.substr(open + 1, close - open - 1);
        // Strings are printed empty (-s 0), so no argument holds ", ".
        for (size_t from = 0;;) {
            size_t comma = args.find(", ", from);
            c.args.push_back(args.substr(from, comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + 2;
        }
        calls.push_back(c);
    }
    return calls;
}

const char* const TRACED = "trace=openat,lseek,write,pwrite64,pwritev,pwritev2,writev,ftruncate,"
                           "fallocate,fdatasync,fsync";

// strace with what the sanitizers need under it: LeakSanitizer stops the
// process with ptrace at exit, which it cannot do while strace traces it.
std::vector<std::string> strace(std::vector<std::string> options,
                                std::vector<std::string> tool_args, const char* binary = PLOMEK_BIN)
{
    std::vector<std::string> argv{"strace", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(binary);
    argv.insert(argv.end(), tool_args.begin(), tool_args.end());
    return argv;
}

// The reason strace cannot be used here, or "" when it can.
std::string strace_unusable()
{
    try {
        auto r = tool::run_command(strace({"-o", "/dev/null"}, {}));
        if (r.status == 16 && r.out.find("Usage:") != std::string::npos)
            return "";
        return "strace cannot trace here (status " + std::to_string(r.status) + "): " + r.err;
    } catch (const std::exception& e) {
        return std::string("strace is not available: ") + e.what();
    }
}

// Runs the tool over args (plomek over a path, by default) under strace and
// gives back the calls it made.
std::vector<Call> trace_run(const tool::TempDir& dir, const std::vector<std::string>& args,
                            const char* binary = PLOMEK_BIN)
{
    std::string log = dir.file("trace.txt");
    auto r = tool::run_command(strace({"-s", "0", "-o", log, "-e", TRACED}, args, binary));
    EXPECT_EQ(r.err, "");
    std::string text;
    for (uint8_t b : tool::read_file(log))
        text.push_back(static_cast<char>(b));
    return parse_trace(text);
}

// The descriptor under which the tool opened path.
std::string fd_of(const std::vector<Call>& calls, const std::string& path)
{
    for (const auto& c : calls)
        if (c.name == "openat" && c.args.size() >= 2 && c.args[1] == "\"" + path + "\"")
            return std::to_string(c.result);
    return "none";
}

}  // namespace

TEST(Repair, WritesEachBodyOnceAtItsOffsetAndFlushesIt)
{
    std::string why = strace_unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    tool::TempDir dir;
    std::string path = dir.file("MANY.SER");
    std::vector<Span> expected;
    tool::write_file(path, several_objects(false, &expected));

    auto calls = trace_run(dir, {path});
    std::string fd = fd_of(calls, path);
    ASSERT_NE(fd, "none");
    // Every call that changes the file, with the position the last seek gave.
    std::vector<Span> written;
    long long position = -1;
    bool unflushed = false;
    for (const auto& c : calls) {
        if (c.args.empty() || c.args[0] != fd)
            continue;
        if (c.name == "lseek") {
            position = c.result;
        } else if (c.name == "write" || c.name == "pwrite64") {
            // The read-ahead host writes at an explicit offset; the straight
            // one at the position its last seek gave.
            bool positioned = c.name == "pwrite64";
            ASSERT_EQ(c.args.size(), positioned ? 4u : 3u);
            EXPECT_EQ(c.result, std::stoll(c.args[2]));
            long long at = positioned ? std::stoll(c.args[3]) : position;
            written.push_back({static_cast<size_t>(at), static_cast<size_t>(c.result)});
            position = -1;
            unflushed = true;
        } else if (c.name == "fdatasync") {
            EXPECT_TRUE(unflushed) << "a flush with nothing written before it";
            unflushed = false;
        } else {
            ADD_FAILURE() << "unexpected " << c.name << " on the file";
        }
        EXPECT_FALSE(unflushed && c.name == "lseek") << "a seek before the flush of a write";
    }
    EXPECT_FALSE(unflushed) << "the last write was never flushed";
    EXPECT_EQ(written, expected);
}

namespace {

// Three defective items in one object, the first `repaired` of them repaired.
Bytes three_defects(int repaired)
{
    const std::string m(M);
    File f;
    f.volume_header(1, 1).object(3);
    f.item_raw(item_body_text(3, repaired >= 1 ? "_BCD__ABCD_mmmm_" : "ABCD_t" + m), 3);
    f.item_raw(item_body_text(5, repaired >= 2 ? "_XYZ0_WXYZ0_mmm_" : "WXYZ0_" + m), 5);
    f.item_raw(item_body_text(1, repaired >= 3 ? "_Q_ttt" + m : "QQ_ttt" + m), 1);
    return f.bytes;
}

}  // namespace

TEST(Repair, AFailedWriteBackStopsTheWalkAndIsReported)
{
    std::string why = strace_unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // A failure at the first or second repair must leave the third item
    // unread, so never repaired.
    auto build = three_defects;
    struct Case {
        const char* call;  // the system call that fails
        int repair;        // at which repair, from 1
        const char* error;
        int code;
        int repaired;  // repairs whose bytes are in the file afterwards
    };
    const std::vector<Case> cases = {
        {"write", 1, "ENOSPC", ENOSPC, 0},
        {"write", 2, "EIO", EIO, 1},
        {"lseek", 1, "EINVAL", EINVAL, 0},
        {"lseek", 2, "EOVERFLOW", EOVERFLOW, 1},
        {"fdatasync", 1, "EIO", EIO, 1},
        {"fdatasync", 2, "EROFS", EROFS, 2},
    };
    tool::TempDir dir;
    std::string path = dir.file("FAIL.SER");
    tool::write_file(path, build(0));
    // Which call of each kind a repair makes, counted as strace counts them.
    auto calls = trace_run(dir, {path});
    EXPECT_EQ(tool::read_file(path), build(3));
    std::string fd = fd_of(calls, path);
    ASSERT_NE(fd, "none");
    std::vector<size_t> file_writes;
    for (size_t i = 0; i < calls.size(); i++)
        if ((calls[i].name == "write" || calls[i].name == "pwrite64") && calls[i].args[0] == fd)
            file_writes.push_back(i);
    ASSERT_EQ(file_writes.size(), 3u);
    // The read-ahead host keeps the position itself and writes with pwrite:
    // its moves make no system call that could be failed from outside (the
    // in-memory failure sweep fails them instead).
    const std::string write_call = calls[file_writes[0]].name;
    const bool seeks_are_calls = write_call == "write";

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " fails at repair " + std::to_string(c.repair));
        std::string call = c.call == std::string("write") ? write_call : c.call;
        if (call == "lseek" && !seeks_are_calls)
            continue;
        // The call of that kind nearest the repair's write: the seek just
        // before it, the write itself, the flush just after it.
        size_t target = file_writes[c.repair - 1];
        if (call == "lseek") {
            while (target > 0 && calls[target].name != "lseek")
                target--;
        } else if (call == "fdatasync") {
            while (target + 1 < calls.size() && calls[target].name != "fdatasync")
                target++;
        }
        ASSERT_EQ(calls[target].name, call);
        ASSERT_EQ(calls[target].args[0], fd);
        int when = 0;
        for (size_t i = 0; i <= target; i++)
            when += calls[i].name == call;

        tool::write_file(path, build(0));
        // The tool's own lines are writes too, in the same order in both
        // runs up to the failing call, so they shift nothing.
        std::string inject = "inject=" + call + ":error=" + c.error +
                             ":when=" + std::to_string(when);
        auto r = tool::run_command(strace({"-o", "/dev/null", "-e", inject}, {path}));
        std::string before;
        for (int i = 1; i < c.repair; i++)
            before += fixed(1);
        EXPECT_EQ(r.out, before + write_error(c.code, path) + unable(1) +
                             (c.repaired > 0 ? PARTIAL : UNCHANGED));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.repaired > 0 ? 5 : 4);
        EXPECT_EQ(tool::read_file(path), build(c.repaired));
    }
}

// ---------------------------------------------------------------------------
// What the log says when the run is stopped from outside, or cannot write it.


TEST(Repair, ASignalDuringARepairEndsTheRunOnlyOnceItsLineIsOut)
{
    std::string why = strace_unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // The signal comes the moment the second repair's bytes are flushed,
    // and the output is a pipe: both repairs on disk are in the log.
    // With --verbose, each repair's detail line is part of its report.
    struct Case {
        const char* binary;
        int sig;
        const char* name;
        bool verbose;
    };
    for (const Case& c : {Case{PLOMEK_BIN, SIGTERM, "SIGTERM", false}, Case{PLOMEK_BIN, SIGINT, "SIGINT", false},
                          Case{PLOMEK_SET_BIN, SIGTERM, "SIGTERM", false},
                          Case{PLOMEK_SET_BIN, SIGTERM, "SIGTERM", true}}) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.name + (c.verbose ? " -v" : ""));
        tool::TempDir dir;
        std::string path = dir.file("SIG.SER");
        std::vector<std::string> args{path};
        if (c.verbose)
            args.insert(args.begin(), "-v");
        // The lines of the first two repairs, as a run left alone prints them.
        tool::write_file(path, three_defects(0));
        std::string whole = tool::run_command(strace({"-o", "/dev/null"}, args, c.binary)).out;
        size_t end = 0;
        for (int line = 0; line < (c.verbose ? 4 : 2); line++)
            end = whole.find('\n', end) + 1;
        std::string two_repairs = whole.substr(0, end);
        ASSERT_EQ(two_repairs.find(fixed(1)), 0u) << whole;

        tool::write_file(path, three_defects(0));
        std::string inject = std::string("inject=fdatasync:signal=") + c.name + ":when=2";
        auto r = tool::run_command(strace({"-o", "/dev/null", "-e", inject}, args, c.binary));
        EXPECT_EQ(r.out, two_repairs);
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_EQ(tool::read_file(path), three_defects(2));
    }
}

TEST(Repair, ARunStopsAtTheFirstLineThatCouldNotBeWritten)
{
    std::string why = strace_unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // One line of the report fails (a full disk, or a pipe full when it
    // comes and drained later): the run writes nothing after it, prints
    // nothing more, and ends with bit 8. The repairs on disk are the ones
    // made before the lost line was found.
    struct Case {
        const char* what;
        const char* binary;
        std::vector<std::string> options;
        int lost;  // the line that fails, from 1
        const char* error;
        std::string out;
        int repaired;
        int status;
    };
    const std::vector<Case> cases = {
        {"the first repair's line", PLOMEK_BIN, {}, 1, "ENOSPC", "", 1, 1 | 8},
        {"the second repair's line", PLOMEK_BIN, {}, 2, "EAGAIN", fixed(1), 2, 1 | 8},
        {"the first detail line", PLOMEK_SET_BIN, {"-v"}, 2, "ENOSPC", fixed(1), 1, 1 | 8},
        {"a check's first line", PLOMEK_SET_BIN, {"-n"}, 1, "EAGAIN", "", 0, 4 | 8},
        {"an unrepairable defect's line", PLOMEK_BIN, {}, 1, "ENOSPC", "", 0, 4 | 8},
    };
    tool::TempDir dir;
    std::string path = dir.file("LOST.SER");
    // Three defects that cannot be repaired: no NUL ends the tag text.
    File unrepairable;
    unrepairable.volume_header(1, 1).object(3);
    for (int i = 0; i < 3; i++)
        unrepairable.item_raw(item_body_text(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool repairable = c.what != std::string("an unrepairable defect's line");
        const Bytes original = repairable ? three_defects(0) : unrepairable.bytes;
        std::vector<std::string> args = c.options;
        args.push_back(path);
        // The lost line's write among all the tool's writes: where the host
        // writes volumes with write(2), the repairs' writes come between them.
        tool::write_file(path, original);
        auto calls = trace_run(dir, args, c.binary);
        int when = 0, lines = 0;
        for (const Call& call : calls) {
            if (call.name != "write")
                continue;
            when++;
            if (call.args.at(0) == "1" && ++lines == c.lost)
                break;
        }
        ASSERT_EQ(lines, c.lost);

        tool::write_file(path, original);
        std::string inject = std::string("inject=write:error=") + c.error + ":when=" + std::to_string(when);
        auto r = tool::run_command(strace({"-o", "/dev/null", "-e", "trace=write", "-e", inject}, args, c.binary));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(tool::read_file(path), repairable ? three_defects(c.repaired) : original);
    }
}

TEST(Repair, AReportToAFullDiskStopsTheRunAfterTheFirstRepair)
{
#ifdef PLOMEK_TARGET_WINDOWS
    GTEST_SKIP() << "the shell that sends the report to /dev/full runs the program without wine";
#endif
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    // Every write to /dev/full fails with ENOSPC: the first repair is made,
    // its line is lost, and nothing more is written.
    tool::TempDir dir;
    std::string path = dir.file("FULL.SER");
    for (const char* binary : {PLOMEK_BIN, PLOMEK_SET_BIN}) {
        SCOPED_TRACE(binary);
        tool::write_file(path, three_defects(0));
        auto r = tool::run_command({"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", binary, path});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1 | 8);
        EXPECT_EQ(tool::read_file(path), three_defects(1));
    }
}
