// The volume prompt through a real terminal: what it prints, which keys
// answer it, how a file is followed from one volume onto the next, and that
// the terminal is given back as it was however the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/run_tool.h"
#include "support/volume_sets.h"

using ser::Bytes;
using ser::File;

namespace {

constexpr const char* CTRL_C = "\x03";

std::string prompt(const std::string& path, unsigned volume)
{
    return "Mount Volume " + std::to_string(volume) + " of file " + path +
           "\a\n  Strike any key to continue ...  Ctrl-C quits\n";
}

// The terminal turns every line feed into a carriage return and a line feed.
std::string on_terminal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string fixed(unsigned object)
{
    return " Successfully fixed-up error in object " + std::to_string(object) +
           " of serial file.\n";
}

const std::string NOT_MODIFIED = "Finished successfully , file was not modified.\n";
const std::string MODIFIED = "Finished successfully , file was modified.\n";
const std::string UNCHANGED = "WARNING : Quitting due to error, file was unchanged.\n";

termios mode_of(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0) << std::strerror(errno);
    return t;
}

// The mode a new terminal starts in: what the tool found before its run.
termios mode_of_a_new_terminal()
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
    termios t = mode_of(slave);
    close(slave);
    close(master);
    return t;
}

void expect_same_mode(const termios& want, const termios& got)
{
    EXPECT_EQ(want.c_iflag, got.c_iflag);
    EXPECT_EQ(want.c_oflag, got.c_oflag);
    EXPECT_EQ(want.c_cflag, got.c_cflag);
    EXPECT_EQ(want.c_lflag, got.c_lflag);
    EXPECT_EQ(0, std::memcmp(want.c_cc, got.c_cc, sizeof want.c_cc));
}

// Waits until the tool has put its terminal into raw mode, which it does
// after discarding what was typed before: a key typed from then on is read.
bool wait_until_raw(int master, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        termios t{};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & (ICANON | ECHO | ISIG)) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Reaps pid; its status as tool::Result has it, or -1 (and killed) when it did
// not end within timeout_ms.
int reap(int pid, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// True when the tool, waiting at a prompt, stays there: nothing more printed
// and the process still alive after a while in which any key already waiting
// would have been read.
bool still_waiting(tool::PtyRun& run)
{
    std::string before = run.seen;
    run.wait_for("\x01never printed\x01", 400);
    return run.seen == before && waitpid(run.pid, nullptr, WNOHANG) == 0;
}

// The state letter of /proc/PID/stat ('T' stopped, 'S' sleeping, ...).
char state_of(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t at = line.rfind(") ");
    return at == std::string::npos || at + 2 >= line.size() ? '?' : line[at + 2];
}

bool wait_until_stopped(int pid, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (state_of(pid) == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// How a volume takes the path's place: as a hard link, or as a symbolic
// link to diskN/DATA.SER, as a path pointing at the disk now in the drive.
enum class Mounting { LINK, SYMLINK };

// A serial file whose volumes are mounted one after another at the same path.
// Each volume is a file of its own, as on its own disk: at each prompt the
// next one takes the path's place, atomically. Afterwards every volume's
// bytes can still be read, whatever the tool wrote into them.
struct Volumes {
    tool::TempDir dir;
    Mounting mounting;
    std::string path;
    std::vector<std::string> files;

    explicit Volumes(const std::vector<File>& volumes, Mounting how = Mounting::LINK)
        : mounting(how), path(dir.file(how == Mounting::LINK ? "SPAN.SER" : "DATA.SER"))
    {
        for (size_t i = 0; i < volumes.size(); i++) {
            std::string n = std::to_string(i + 1);
            if (how == Mounting::SYMLINK) {
                EXPECT_EQ(mkdir(dir.file("disk" + n).c_str(), 0700), 0) << std::strerror(errno);
            }
            files.push_back(dir.file(how == Mounting::LINK ? "vol" + n : "disk" + n + "/DATA.SER"));
            tool::write_file(files.back(), volumes[i].bytes);
        }
        mount(1);
    }

    // The symbolic link's target, relative to its directory.
    static std::string target(unsigned volume) { return "disk" + std::to_string(volume) + "/DATA.SER"; }

    void mount(unsigned volume) const
    {
        std::string staged = path + ".new";
        int made = mounting == Mounting::LINK ? link(files.at(volume - 1).c_str(), staged.c_str())
                                              : symlink(target(volume).c_str(), staged.c_str());
        ASSERT_EQ(made, 0) << std::strerror(errno);
        ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0) << std::strerror(errno);
    }

    Bytes bytes(unsigned volume) const { return tool::read_file(files.at(volume - 1)); }
};

struct Outcome {
    std::string out;  // everything the tool wrote to its terminal
    int status;
};

// Runs the tool over every volume, answering each prompt that appears by
// mounting the next volume and pressing key.
Outcome run_over(const Volumes& v, const std::string& key = "x")
{
    tool::PtyRun run({v.path});
    for (unsigned next = 2; next <= v.files.size(); next++) {
        if (!run.wait_for(on_terminal(prompt(v.path, next))))
            break;
        EXPECT_TRUE(wait_until_raw(run.master));
        v.mount(next);
        run.type(key);
    }
    int status = run.finish();
    return {run.seen, status};
}

// Offset of the first record that begins with the given bytes.
size_t offset_of(const Bytes& in, const Bytes& what)
{
    auto at = std::search(in.begin(), in.end(), what.begin(), what.end());
    EXPECT_NE(at, in.end());
    return static_cast<size_t>(at - in.begin());
}

// A defective item (tag "Q": too short to move into the name) is repaired by
// emptying its tag: one byte of the file, the first of the tag, becomes 0.
Bytes with_tag_emptied(Bytes b, size_t item_record_at)
{
    b[item_record_at + 4 + 8] = 0;
    return b;
}

const Bytes DEFECTIVE_ITEM_HEAD = {7, 0, 23, 0};  // type 7, length 23: item(.., "Q", "name")

}  // namespace

// ---------------------------------------------------------------------------
// What the prompt says, and that an ordinary key follows the file onto the
// volume then at the path, whatever was carried over from the volume before.

struct CarryCase {
    const char* name;
    File v1, v2;
    std::string after_prompt;  // the rest of the output, with "\n" line ends
    int status;
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarriedOnto2 : public testing::TestWithParam<CarryCase> {};

TEST_P(CarriedOnto2, TheNextVolumeIsWalkedFromWhereTheFirstLeftOff)
{
    const CarryCase& c = GetParam();
    Volumes v({c.v1, c.v2});
    Outcome r = run_over(v);
    EXPECT_EQ(r.out, on_terminal(prompt(v.path, 2) + c.after_prompt));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(v.bytes(1), c.v1.bytes);
    if (c.status & 1)
        EXPECT_EQ(v.bytes(2), with_tag_emptied(c.v2.bytes, offset_of(c.v2.bytes, DEFECTIVE_ITEM_HEAD)));
    else
        EXPECT_EQ(v.bytes(2), c.v2.bytes);
}

std::vector<CarryCase> carry_cases()
{
    std::vector<CarryCase> cases;
    {
        // Volume 1 ends 5 bytes into the body of the second object's item
        // (29 bytes): 24 body bytes open volume 2, after its first object
        // record. Were they read as a record, 0xFFFF would be a bad length.
        // The repair after them is in object 2, counted across both volumes.
        File v1, v2;
        v1.volume_header(1, 2, 1).object(1).item(0, ".a").object(1);
        size_t cut_item = v1.size();
        v1.item(0, ".b", "long-name-here").cut(cut_item + 4 + 5);
        v2.volume_header(2, 2, 0).object(1).raw(Bytes(24, 0xFF)).item(0, "Q", "name");
        cases.push_back({"CutBody", v1, v2, fixed(2) + MODIFIED, 1});
    }
    {
        // The same with an odd number of bytes carried: the next record is at
        // the even offset after them.
        File v1, v2;
        v1.volume_header(1, 1, 1).object(2).item(0, ".a");
        size_t cut_item = v1.size();
        v1.item(0, ".b", "long-name-here").cut(cut_item + 4 + 6);
        v2.volume_header(2, 1, 0).object(1).raw(Bytes(23, 0xFF)).pad_to_even().item(0, "Q", "name");
        cases.push_back({"CutBodyOddCarry", v1, v2, fixed(1) + MODIFIED, 1});
    }
    {
        // Item data of 100 bytes, 37 of them on volume 1.
        File v1, v2;
        v1.volume_header(1, 1, 1).object(2).item(0, ".a").item(100, ".b");
        v1.cut(v1.size() - 100 + 37);
        v2.volume_header(2, 1, 0).object(1).raw(Bytes(63, ser::DATA)).pad_to_even().item(4, ".c");
        cases.push_back({"CutItemData", v1, v2, NOT_MODIFIED, 0});
    }
    {
        // Item data that misses its last byte only.
        File v1, v2;
        v1.volume_header(1, 1, 1).object(2).item(6, ".a");
        v1.cut(v1.size() - 1);
        v2.volume_header(2, 1, 0).object(1).raw(Bytes(1, ser::DATA)).pad_to_even().item(0, "Q", "name");
        cases.push_back({"CutLastDataByte", v1, v2, fixed(1) + MODIFIED, 1});
    }
    {
        // Volume 1 ends exactly where its last item's data ends; the object
        // begun there is counted once, so the repair on volume 2 is in object 1.
        File v1, v2;
        v1.volume_header(1, 1, 1).object(2).item(10, ".a");
        v2.volume_header(2, 1, 0).object(1).item(0, "Q", "name");
        cases.push_back({"EndsExactlyAtARecord", v1, v2, fixed(1) + MODIFIED, 1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Prompt, CarriedOnto2, testing::ValuesIn(carry_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The final report speaks of the last volume; the exit status of every
// volume written in the run.

struct ReportCase {
    const char* name;
    const char* v1_tag;
    uint16_t v2_number;
    std::string after_prompt;
    int status;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class LastVolumeReport : public testing::TestWithParam<ReportCase> {};

TEST_P(LastVolumeReport, SpeaksOfTheLastVolumeOnly)
{
    const ReportCase& c = GetParam();
    File v1, v2;
    v1.volume_header(1, 1, 1).object(2).item(0, c.v1_tag, "name");
    v2.volume_header(c.v2_number, 1, 0).object(1).item(0, ".b");
    Volumes v({v1, v2});
    bool repaired = std::string(c.v1_tag) == "Q";
    Outcome r = run_over(v);
    std::string after = c.after_prompt;
    if (size_t at = after.find("%s"); at != std::string::npos)
        after.replace(at, 2, v.path);
    EXPECT_EQ(r.out, on_terminal((repaired ? fixed(1) : "") + prompt(v.path, 2) + after));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(v.bytes(1), repaired ? with_tag_emptied(v1.bytes, 50) : v1.bytes);
    EXPECT_EQ(v.bytes(2), v2.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, LastVolumeReport,
    testing::Values(
        ReportCase{"RepairThenCleanVolume", "Q", 2, NOT_MODIFIED, 1},
        ReportCase{"RepairThenWrongVolume", "Q", 3,
                   "File \"%s\" is wrong volume , need Vol #2.\n" + UNCHANGED, 5},
        ReportCase{"WrongVolume", ".a", 3,
                   "File \"%s\" is wrong volume , need Vol #2.\n" + UNCHANGED, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Ctrl-C, and every signal that can end the wait, leave the terminal as the
// run found it.

const std::string NO_KEYBOARD = " Error: No keyboard to answer the prompt (no terminal); quitting.\n";

File continued_volume_1(const char* tag = ".a")
{
    File v1;
    v1.volume_header(1, 1, 1).object(2).item(0, tag, "name");
    return v1;
}

TEST(Prompt, CtrlCEndsTheRunWithNothingMorePrinted)
{
    for (const char* tag : {".a", "Q"}) {
        SCOPED_TRACE(tag);
        bool repaired = tag[0] == 'Q';
        File v1 = continued_volume_1(tag);
        Volumes v({v1});
        tool::PtyRun run({v.path});
        ASSERT_TRUE(run.wait_for("quits\r\n"));
        ASSERT_TRUE(wait_until_raw(run.master));
        run.type(CTRL_C);
        EXPECT_EQ(run.finish(), repaired ? 33 : 32);
        EXPECT_EQ(run.seen, on_terminal((repaired ? fixed(1) : "") + prompt(v.path, 2)));
        expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
        EXPECT_EQ(v.bytes(1), repaired ? with_tag_emptied(v1.bytes, 50) : v1.bytes);
    }
}

TEST(Prompt, ASignalDuringTheWaitRestoresTheTerminalAndKills)
{
    // Keep SIGQUIT from leaving a core file behind.
    rlimit no_core{0, 0};
    getrlimit(RLIMIT_CORE, &no_core);
    rlimit saved = no_core;
    no_core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &no_core);
    // Every signal whose default action ends the process, save the faults
    // that a sanitizer takes for its own.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                    SIGVTALRM, SIGPROF, SIGABRT, SIGSYS, SIGPOLL, SIGPWR, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(sig));
        Volumes v({continued_volume_1()});
        tool::PtyRun run({v.path});
        ASSERT_TRUE(run.wait_for("quits\r\n"));
        ASSERT_TRUE(wait_until_raw(run.master));
        kill(run.pid, sig);
        EXPECT_EQ(run.finish(), 128 + sig);
        expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
    }
    setrlimit(RLIMIT_CORE, &saved);
}

TEST(Prompt, AHangupSignalDuringTheWaitEndsItAsIfThereWereNoTerminal)
{
    Volumes v({continued_volume_1()});
    tool::PtyRun run({v.path});
    ASSERT_TRUE(run.wait_for("quits\r\n"));
    ASSERT_TRUE(wait_until_raw(run.master));
    kill(run.pid, SIGHUP);
    EXPECT_EQ(run.finish(), 8);
    EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2) + NO_KEYBOARD));
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
}

// ---------------------------------------------------------------------------
// One keystroke answers one prompt: nothing typed before a prompt answers it,
// and a key that sends several bytes is one keystroke, leaving nothing behind.

// A file over three volumes; item data cut on volume 1 runs on through all of
// volume 2 and ends on volume 3.
std::vector<File> three_volumes()
{
    File v1, v2, v3;
    v1.volume_header(1, 1, 1).object(1).item(200, ".a");
    v1.cut(v1.size() - 100);
    v2.volume_header(2, 1, 1).object(1).raw(Bytes(60, ser::DATA));
    v3.volume_header(3, 1, 0).object(1).raw(Bytes(40, ser::DATA)).item(2, ".z");
    return {v1, v2, v3};
}

TEST(Prompt, CarriedBytesCutAgainGoOnToAThirdVolume)
{
    Volumes v(three_volumes());
    Outcome r = run_over(v);
    EXPECT_EQ(r.out, on_terminal(prompt(v.path, 2) + prompt(v.path, 3) + NOT_MODIFIED));
    EXPECT_EQ(r.status, 0);
}

// An item cut by the end of volume 1 is mended before the prompt asks for
// volume 2: its line comes first, under the object it belongs to, and only
// the bytes of its body on volume 1 change.
TEST(Prompt, ACutItemIsMendedBeforeTheNextVolumeIsAskedFor)
{
    const sets::CutItemSet cut = sets::cut_item_set("WXYZ_tnnnnnnnnnn_", 19);
    const sets::CutItemSet mended = sets::cut_item_set("_XYZ__WXYZ_nnnnn_", 19);
    Volumes v({File{cut.volumes[0]}, File{cut.volumes[1]}});
    Outcome r = run_over(v);
    EXPECT_EQ(r.out, on_terminal(fixed(1) + prompt(v.path, 2) + NOT_MODIFIED));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(v.bytes(1), mended.volumes[0]);
    EXPECT_EQ(v.bytes(2), cut.volumes[1]);
}

TEST(Prompt, TypedAheadOrMultiByteKeysAnswerOnlyOnePrompt)
{
    // At volume 2's prompt: a key with another typed after it, or an arrow
    // key. Volume 3's prompt must still wait for a key of its own.
    for (const std::string keys : {"ab", "\x1b[A", "\xc3\xa9"}) {
        SCOPED_TRACE(testing::PrintToString(keys));
        Volumes v(three_volumes());
        tool::PtyRun run({v.path});
        ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
        ASSERT_TRUE(wait_until_raw(run.master));
        v.mount(2);
        run.type(keys);
        ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 3))));
        ASSERT_TRUE(wait_until_raw(run.master));
        EXPECT_TRUE(still_waiting(run));
        run.type(CTRL_C);
        EXPECT_EQ(run.finish(), 32);
        EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2) + prompt(v.path, 3)));
    }
}

TEST(Prompt, AKeyOfSeveralBytesAtTheLastPromptLeavesNoneOfThemToTheShell)
{
    // Arrow, function key, Alt-x: after the run, nothing of the key is left
    // in the terminal for whatever reads it next.
    for (const std::string key : {"\x1b[A", "\x1b[15~", "\x1bx", "\x1bOP"}) {
        SCOPED_TRACE(testing::PrintToString(key));
        File v2;
        v2.volume_header(2, 1, 0).object(1).item(0, ".b");
        Volumes v({continued_volume_1(), v2});
        tool::PtyRun run({v.path});
        // Holding the terminal open keeps its input queue after the tool ends.
        int slave = open(ptsname(run.master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        ASSERT_TRUE(run.wait_for("quits\r\n"));
        ASSERT_TRUE(wait_until_raw(run.master));
        v.mount(2);
        run.type(key);
        EXPECT_TRUE(run.wait_for(on_terminal(NOT_MODIFIED)));
        int status = reap(run.pid);
        run.pid = -1;
        EXPECT_EQ(status, 0);
        termios t = mode_of(slave);
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        char left[64];
        EXPECT_EQ(read(slave, left, sizeof left), 0);
        close(slave);
    }
}

// ---------------------------------------------------------------------------
// Without a keyboard the prompt cannot be answered: the run ends instead of
// waiting for ever.

TEST(Prompt, NoTerminalEndsTheRunAtThePrompt)
{
    for (const char* tag : {".a", "Q"}) {
        SCOPED_TRACE(tag);
        bool repaired = tag[0] == 'Q';
        Volumes v({continued_volume_1(tag)});
        tool::Result r = tool::run({v.path});
        EXPECT_EQ(r.out, (repaired ? fixed(1) : "") + prompt(v.path, 2) + NO_KEYBOARD);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, repaired ? 9 : 8);
    }
}

TEST(Prompt, TheTerminalGoingAwayEndsTheWait)
{
    // Whether the hangup comes as a signal or, with hangups ignored (nohup),
    // only through the terminal itself, the run ends as with no terminal.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGHUP default");
        Volumes v({continued_volume_1()});
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigaction(SIGHUP, &ignore, &saved);
        tool::PtyRun run({v.path});
        sigaction(SIGHUP, &saved, nullptr);
        ASSERT_TRUE(run.wait_for("quits\r\n"));
        ASSERT_TRUE(wait_until_raw(run.master));
        close(run.master);
        run.master = -1;
        EXPECT_EQ(reap(run.pid), 8);
        run.pid = -1;
    }
}

// ---------------------------------------------------------------------------
// With its output going elsewhere than the terminal (a pipe, a log), the
// prompt is written out before the wait, not when the run ends.

TEST(Prompt, ThePromptReachesARedirectedOutputBeforeTheWait)
{
    Volumes v({continued_volume_1()});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(PLOMEK_BIN, PLOMEK_BIN, v.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    std::string want = prompt(v.path, 2);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(wait_until_raw(master));
    ASSERT_EQ(write(master, CTRL_C, 1), 1);
    EXPECT_EQ(reap(pid), 32);
    char buf[512];
    EXPECT_EQ(read(out[0], buf, sizeof buf), 0);  // nothing more, and the end
    close(out[0]);
    close(master);
}

// ---------------------------------------------------------------------------
// The prompt's own output dying with SIGPIPE (`plomek F.SER | true`): the
// terminal is given back first. An ignored SIGPIPE stays ignored.

TEST(Prompt, AClosedPipeOnTheOutputRestoresTheTerminalBeforeDying)
{
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        Volumes v({continued_volume_1()});
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        close(out[0]);  // the reader has gone before the prompt is written
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigaction(SIGPIPE, &ignore, &saved);
        tool::PtyRun run({v.path}, {.stdout_fd = out[1]});
        sigaction(SIGPIPE, &saved, nullptr);
        close(out[1]);
        if (ignored) {
            // The write fails and the wait goes on, the prompt on the terminal;
            // the lines lost on the way add bit 8 to Ctrl-C's 32.
            ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
            ASSERT_TRUE(wait_until_raw(run.master));
            EXPECT_TRUE(still_waiting(run));
            run.type(CTRL_C);
            EXPECT_EQ(run.finish(), 32 | 8);
        } else {
            EXPECT_EQ(run.finish(), 128 + SIGPIPE);
        }
        expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
    }
}

// ---------------------------------------------------------------------------
// Suspending the wait. Run as a job of a shell, Ctrl-Z or a stop signal
// stops the tool with the terminal given back; continued, it takes the
// terminal again, shows the prompt again, and a key goes on as before.

struct StopCase {
    const char* name;
    const char* key;  // typed at the prompt, or
    int sig;          // sent from outside
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Suspended : public testing::TestWithParam<StopCase> {};

TEST_P(Suspended, StopsWithTheTerminalGivenBackAndGoesOnWhenContinued)
{
    const StopCase& c = GetParam();
    File v2;
    v2.volume_header(2, 1, 0).object(1).item(0, ".b");
    Volumes v({continued_volume_1(), v2});
    tool::PtyRun run({v.path}, {.job_control = true});
    ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
    ASSERT_TRUE(wait_until_raw(run.master));
    if (c.key != nullptr)
        run.type(c.key);
    else
        kill(run.tool_pid, c.sig);
    ASSERT_TRUE(wait_until_stopped(run.tool_pid));
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
    EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2)));

    kill(run.tool_pid, SIGCONT);
    ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2) + prompt(v.path, 2))));
    ASSERT_TRUE(wait_until_raw(run.master));
    EXPECT_TRUE(still_waiting(run));
    v.mount(2);
    run.type("x");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2) + prompt(v.path, 2) + NOT_MODIFIED));
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
}

INSTANTIATE_TEST_SUITE_P(Prompt, Suspended,
                         testing::Values(StopCase{"CtrlZ", "\x1a", 0},
                                         StopCase{"SIGTSTP", nullptr, SIGTSTP},
                                         StopCase{"SIGTTIN", nullptr, SIGTTIN},
                                         StopCase{"SIGTTOU", nullptr, SIGTTOU}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A run that meets the prompt in the background (`plomek F.SER > log &`)
// never takes the terminal from the foreground: it stops as any job that
// reads its terminal would, its log already holding the prompt, and goes on
// once brought to the foreground. Where nothing can stop it (SIGTTOU
// ignored, or its process group orphaned, as `( plomek F.SER > log & )`
// leaves it) it has no keyboard, and the terminal is left as it was.

std::string text_of(const std::string& path)
{
    Bytes b = tool::read_file(path);
    return std::string(b.begin(), b.end());
}

TEST(Prompt, InTheBackgroundTheRunStopsWithThePromptInItsLogAndGoesOnInTheForeground)
{
    File v1 = continued_volume_1("Q"), v2;
    v2.volume_header(2, 1, 0).object(1).item(0, ".b");
    Volumes v({v1, v2});
    std::string log = v.dir.file("out.txt");
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    tool::PtyRun run({v.path}, {.stdout_fd = out, .job_control = true,
                                .place = tool::PtyOptions::Place::BACKGROUND});
    close(out);
    ASSERT_TRUE(wait_until_stopped(run.tool_pid));
    EXPECT_EQ(text_of(log), fixed(1) + prompt(v.path, 2));
    EXPECT_EQ(run.seen, "");
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));

    run.bring_to_foreground();
    ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
    ASSERT_TRUE(wait_until_raw(run.master));
    v.mount(2);
    run.type("x");
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(text_of(log), fixed(1) + prompt(v.path, 2) + NOT_MODIFIED);
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
    EXPECT_EQ(v.bytes(1), with_tag_emptied(v1.bytes, 50));
}

TEST(Prompt, InTheBackgroundWhereNothingCanStopTheRunThereIsNoKeyboard)
{
    using Place = tool::PtyOptions::Place;
    struct Case {
        const char* what;
        Place place;
        bool ignore_sigttou;
    };
    for (const Case& c : {Case{"SIGTTOU ignored", Place::BACKGROUND, true},
                          Case{"orphaned process group", Place::ORPHANED, false}}) {
        SCOPED_TRACE(c.what);
        File v1 = continued_volume_1("Q");
        Volumes v({v1});
        std::string log = v.dir.file("out.txt");
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        tool::PtyRun run({v.path}, {.stdout_fd = out, .job_control = true, .place = c.place,
                                    .ignore_sigttou = c.ignore_sigttou});
        close(out);
        EXPECT_EQ(run.finish(), 9);
        EXPECT_EQ(text_of(log), fixed(1) + prompt(v.path, 2) + NO_KEYBOARD);
        EXPECT_EQ(run.seen, "");
        expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
        EXPECT_EQ(v.bytes(1), with_tag_emptied(v1.bytes, 50));
    }
}

TEST(Prompt, CtrlCStillQuitsAJob)
{
    Volumes v({continued_volume_1()});
    tool::PtyRun run({v.path}, {.job_control = true});
    ASSERT_TRUE(run.wait_for("quits\r\n"));
    ASSERT_TRUE(wait_until_raw(run.master));
    run.type(CTRL_C);
    EXPECT_EQ(run.finish(), 32);
    EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2)));
}

TEST(Prompt, WithoutJobControlNothingStopsAndCtrlZIsAKey)
{
    // The tool is the session leader and its parent is outside the session:
    // its process group is orphaned, and the kernel drops stop signals.
    File v2;
    v2.volume_header(2, 1, 0).object(1).item(0, ".b");
    Volumes v({continued_volume_1(), v2});
    tool::PtyRun run({v.path});
    ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
    ASSERT_TRUE(wait_until_raw(run.master));
    kill(run.pid, SIGTSTP);
    EXPECT_FALSE(wait_until_stopped(run.pid, 300));
    ASSERT_TRUE(wait_until_raw(run.master));
    EXPECT_TRUE(still_waiting(run));
    v.mount(2);
    run.type("\x1a");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2) + NOT_MODIFIED));
    expect_same_mode(mode_of_a_new_terminal(), mode_of(run.master));
}

// ---------------------------------------------------------------------------
// With standard output elsewhere than the terminal the key is read from, the
// prompt is shown on that terminal too; the output keeps exactly its lines.

TEST(Prompt, ARedirectedOutputLeavesThePromptOnTheTerminalToo)
{
    for (bool to_a_terminal : {false, true}) {
        SCOPED_TRACE(to_a_terminal ? "output to another terminal" : "output to a log file");
        File v2;
        v2.volume_header(2, 1, 0).object(1).item(0, ".b");
        Volumes v({continued_volume_1(), v2});
        std::string log = v.dir.file("log.txt");
        int other_master = -1, out = -1;
        if (to_a_terminal)
            ASSERT_EQ(openpty(&other_master, &out, nullptr, nullptr, nullptr), 0);
        else
            out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        tool::PtyRun run({v.path}, {.stdout_fd = out});
        close(out);
        ASSERT_TRUE(run.wait_for(on_terminal(prompt(v.path, 2))));
        ASSERT_TRUE(wait_until_raw(run.master));
        v.mount(2);
        run.type("x");
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(run.seen, on_terminal(prompt(v.path, 2)));
        std::string written;
        if (to_a_terminal) {
            char buf[4096];
            ssize_t n;
            while ((n = read(other_master, buf, sizeof buf)) > 0)
                written.append(buf, static_cast<size_t>(n));
            close(other_master);
            EXPECT_EQ(written, on_terminal(prompt(v.path, 2) + NOT_MODIFIED));
        } else {
            Bytes b = tool::read_file(log);
            written.assign(b.begin(), b.end());
            EXPECT_EQ(written, prompt(v.path, 2) + NOT_MODIFIED);
        }
    }
}

// ---------------------------------------------------------------------------
// The path may be a symbolic link that is pointed at the next disk's file
// at the prompt (ln -sfn disk2/DATA.SER DATA.SER): the tool follows it, and
// each repair lands in the volume it was found in.

TEST(Prompt, ASymbolicLinkSwappedAtThePromptIsFollowed)
{
    File v1, v2;
    v1.volume_header(1, 1, 1).object(2).item(0, "Q", "name");
    v2.volume_header(2, 1, 0).object(1).item(0, "Q", "name");
    Volumes v({v1, v2}, Mounting::SYMLINK);
    Outcome r = run_over(v);
    EXPECT_EQ(r.out, on_terminal(fixed(1) + prompt(v.path, 2) + fixed(1) + MODIFIED));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(v.bytes(1), with_tag_emptied(v1.bytes, offset_of(v1.bytes, DEFECTIVE_ITEM_HEAD)));
    EXPECT_EQ(v.bytes(2), with_tag_emptied(v2.bytes, offset_of(v2.bytes, DEFECTIVE_ITEM_HEAD)));
    std::string target(64, '\0');
    ssize_t n = readlink(v.path.c_str(), target.data(), target.size());
    ASSERT_GT(n, 0);
    target.resize(static_cast<size_t>(n));
    EXPECT_EQ(target, Volumes::target(2));  // still the link, not a file put in its place
}

// ---------------------------------------------------------------------------
// The terminal as the keyboard and the report through a pipe: the prompt as
// a Windows build meets it under wine too, with the terminal as its console.
// The pipe is compared byte for byte. The terminal only has to show the two
// lines of the prompt: wine's console redraws what it is given (cursor
// movements, a bell it does not pass on), so there it is compared loosely.

// The text of the terminal without its escape sequences, carriage returns
// and bells.
std::string shown(const std::string& screen)
{
    std::string text;
    for (size_t i = 0; i < screen.size(); i++) {
        char c = screen[i];
        if (c == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
            i += 2;
            while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~'))
                i++;
        } else if (c != '\r' && c != '\a') {
            text += c;
        }
    }
    return text;
}

std::string without_bell(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\a'), text.end());
    return text;
}

TEST(PipedPrompt, AKeyGoesOnToTheNextVolumeAndThePromptShowsOnTheTerminal)
{
    struct Case {
        const char* v1_tag;
        const char* v2_tag;
    };
    for (const Case& c : {Case{".a", "Q"}, Case{"Q", ".b"}}) {
        SCOPED_TRACE(std::string(c.v1_tag) + " then " + c.v2_tag);
        File v1 = continued_volume_1(c.v1_tag), v2;
        v2.volume_header(2, 1, 0).object(1).item(0, c.v2_tag, "name");
        bool repair_1 = c.v1_tag[0] == 'Q', repair_2 = c.v2_tag[0] == 'Q';
        Volumes v({v1, v2});
        tool::PipedRun run({v.path});
        std::string before = (repair_1 ? fixed(1) : "") + prompt(v.path, 2);
        ASSERT_TRUE(run.wait_for(before));
        EXPECT_TRUE(run.pty.wait_for("quits"));
        v.mount(2);
        run.pty.type("x");
        EXPECT_EQ(run.finish(), 1);
        EXPECT_EQ(run.printed(), before + (repair_2 ? fixed(1) : "") + (repair_1 ? NOT_MODIFIED : MODIFIED));
        EXPECT_NE(shown(run.pty.seen).find(without_bell(prompt(v.path, 2))), std::string::npos)
            << testing::PrintToString(run.pty.seen);
        EXPECT_EQ(v.bytes(1), repair_1 ? with_tag_emptied(v1.bytes, 50) : v1.bytes);
        EXPECT_EQ(v.bytes(2), repair_2 ? with_tag_emptied(v2.bytes, offset_of(v2.bytes, DEFECTIVE_ITEM_HEAD))
                                       : v2.bytes);
    }
}

TEST(PipedPrompt, CtrlCQuitsWithNothingMorePrinted)
{
    for (const char* tag : {".a", "Q"}) {
        SCOPED_TRACE(tag);
        bool repaired = tag[0] == 'Q';
        File v1 = continued_volume_1(tag), v2;
        v2.volume_header(2, 1, 0).object(1).item(0, "Q", "name");
        Volumes v({v1, v2});
        tool::PipedRun run({v.path});
        std::string before = (repaired ? fixed(1) : "") + prompt(v.path, 2);
        ASSERT_TRUE(run.wait_for(before));
        v.mount(2);
        run.pty.type(CTRL_C);
        EXPECT_EQ(run.finish(), repaired ? 33 : 32);
        EXPECT_EQ(run.printed(), before);
        EXPECT_EQ(v.bytes(1), repaired ? with_tag_emptied(v1.bytes, 50) : v1.bytes);
        EXPECT_EQ(v.bytes(2), v2.bytes);  // mounted, but never opened
    }
}
