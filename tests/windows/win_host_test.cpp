// What the Windows host adds to the contract: the system's own error codes,
// a file that nobody else may write while it is open, a 32-bit bound that
// leaves the file pointer alone, paths of any characters, and the coding of
// console key events.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/run_tool.h"
#include "sys/dos.h"
#include "sys/windows/win_host.h"

namespace {

class WinHost : public ::testing::Test {
protected:
    tool::TempDir dir;
    std::string path = dir.file("F.SER");
    uint8_t buf[16] = {};
    std::string open_path;  // the path a selector stands for must outlive the call

    void SetUp() override { dos_clear_selectors(); }

    // 1 or 0 as dos_call answers; the handle or the error code is in last_regs.ax.
    int open(const std::string& p, uint16_t code = DOS_OPEN_READ_WRITE)
    {
        open_path = p;
        return dos_call(code, 0, 0, dos_selector(open_path.c_str(), open_path.size() + 1));
    }

    uint32_t tell(uint16_t h)
    {
        EXPECT_EQ(dos_call(DOS_SEEK_CUR, h, 0, 0), 1);
        return (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
    }
};

TEST_F(WinHost, OpenFailuresGiveTheSystemsCodes)
{
    tool::write_file(path, {1, 2, 3});
    struct Case {
        std::string path;
        uint16_t code;
    };
    const Case cases[] = {
        {dir.file("MISSING.SER"), 2},        // file not found
        {dir.file("NO-DIR/F.SER"), 3},       // path not found
        {dir.path, 5},                        // a directory: access denied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(open(c.path), 0);
        EXPECT_EQ(last_regs.ax, c.code);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("MISSING.SER")));
}

TEST_F(WinHost, NobodyElseWritesTheFileWhileItIsOpen)
{
    tool::write_file(path, {1, 2, 3});
    ASSERT_EQ(open(path), 1);
    uint16_t h = last_regs.ax;
    // A second opening, for writing or only for reading, meets a writer it
    // would have to let in: sharing violation.
    EXPECT_EQ(open(path), 0);
    EXPECT_EQ(last_regs.ax, 32);
    EXPECT_EQ(open(path, DOS_OPEN_READ_ONLY), 0);
    EXPECT_EQ(last_regs.ax, 32);
    EXPECT_EQ(dos_call(DOS_CLOSE, h), 1);

    // Readers may share with readers; writing through a read-only handle is refused.
    ASSERT_EQ(open(path, DOS_OPEN_READ_ONLY), 1);
    uint16_t reader = last_regs.ax;
    ASSERT_EQ(open(path, DOS_OPEN_READ_ONLY), 1);
    uint16_t second = last_regs.ax;
    EXPECT_NE(reader, second);
    uint16_t sel = dos_selector(buf, sizeof buf);
    EXPECT_EQ(dos_call(DOS_READ, second, 3, sel), 1);
    EXPECT_EQ(last_regs.ax, 3);
    EXPECT_EQ(dos_call(DOS_WRITE, reader, 1, sel), 0);
    EXPECT_EQ(last_regs.ax, 5);
    EXPECT_EQ(last_regs.cx, 0);
    dos_call(DOS_CLOSE, reader);
    dos_call(DOS_CLOSE, second);
    EXPECT_TRUE(tool::read_file(path) == (ser::Bytes{1, 2, 3}));
}

TEST_F(WinHost, AMoveOutOfRangeLeavesThePositionWhereItWas)
{
    tool::write_file(path, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(open(path), 1);
    uint16_t h = last_regs.ax;
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0xFFFF, 0xFFFF), 1);
    // Windows itself would go past 4 GiB.
    EXPECT_EQ(dos_call(DOS_SEEK_CUR, h, 0, 1), 0);
    EXPECT_EQ(last_regs.ax, 223);
    EXPECT_EQ(tell(h), 0xFFFFFFFFu);
    EXPECT_EQ(dos_call(DOS_READ, h, 16, dos_selector(buf, sizeof buf)), 1);
    EXPECT_EQ(last_regs.ax, 0);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 6), 1);
    EXPECT_EQ(dos_call(DOS_SEEK_END, h, 0xFFFF, 0xFFF7), 0);  // 9 before the end
    EXPECT_EQ(last_regs.ax, 131);
    EXPECT_EQ(tell(h), 6u);
    // The next read starts where the refused move left the position.
    ASSERT_EQ(dos_call(DOS_READ, h, 16, dos_selector(buf, sizeof buf)), 1);
    EXPECT_EQ(last_regs.ax, 2);
    EXPECT_EQ(0, std::memcmp(buf, "\x07\x08", 2));
    EXPECT_EQ(tell(h), 8u);
    dos_call(DOS_CLOSE, h);
}

TEST_F(WinHost, PathsOfAnyCharacters)
{
    // The tool holds the path as UTF-8 from the wide command line.
    const std::string name = "\xC3\x84rger-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x92\xBE.SER";
    std::filesystem::path wide = std::filesystem::u8path(dir.path) / std::filesystem::u8path(name);
    {
        std::ofstream f(wide, std::ios::binary);
        f << "plomek";
    }
    ASSERT_EQ(open(dir.path + "/" + name), 1);
    uint16_t h = last_regs.ax;
    ASSERT_EQ(dos_call(DOS_READ, h, 6, dos_selector(buf, sizeof buf)), 1);
    EXPECT_EQ(last_regs.ax, 6);
    EXPECT_EQ(0, std::memcmp(buf, "plomek", 6));
    dos_call(DOS_CLOSE, h);
}

KEY_EVENT_RECORD key(bool down, WORD vk, WORD scan, wchar_t c)
{
    KEY_EVENT_RECORD k{};
    k.bKeyDown = down;
    k.wRepeatCount = 1;
    k.wVirtualKeyCode = vk;
    k.wVirtualScanCode = scan;
    k.uChar.UnicodeChar = c;
    return k;
}

TEST(WinKey, ConsoleKeyEventsAreCodedAsThePcKeyboardCodesThem)
{
    struct Case {
        const char* what;
        KEY_EVENT_RECORD event;
        uint16_t value;
    };
    const Case cases[] = {
        {"Ctrl-C", key(true, 'C', 0x2E, 3), KEY_CTRL_C},
        {"Enter", key(true, VK_RETURN, 0x1C, '\r'), 0x1C0D},
        {"a", key(true, 'A', 0x1E, 'a'), 0x1E61},
        {"Escape", key(true, VK_ESCAPE, 0x01, 0x1B), 0x011B},
        {"an arrow: no character", key(true, VK_UP, 0x48, 0), 0x48E0},
        {"a character beyond one byte", key(true, 'C', 0x2E, 0x0103), 0x2EE0},
        {"no scan code, no character", key(true, VK_PACKET, 0, 0), 0x00E0},
        {"a key let go", key(false, 'A', 0x1E, 'a'), 0},
        {"Shift alone", key(true, VK_SHIFT, 0x2A, 0), 0},
        {"Ctrl alone", key(true, VK_CONTROL, 0x1D, 0), 0},
        {"Alt alone", key(true, VK_MENU, 0x38, 0), 0},
        {"Caps Lock", key(true, VK_CAPITAL, 0x3A, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(win_key_value(c.event), c.value);
    }
}

}  // namespace

namespace {

// Runs exe with the wide command line given after its name, its standard
// output into a file; the exit code, and what it printed.
DWORD run_exe(const std::wstring& exe, const std::wstring& args, const std::string& out_path,
              std::string* out)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::wstring out_wide = win_widen(out_path.c_str());
    HANDLE file = CreateFileW(out_wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = file;
    start.hStdError = file;
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + exe + L"\" " + args;
    DWORD code = 0xFFFF;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    }
    CloseHandle(file);
    ser::Bytes b = tool::read_file(out_path);
    out->assign(b.begin(), b.end());
    return code;
}

}  // namespace

TEST(WinStart, AnArgumentThatIsNotUnicodeIsRefusedRatherThanTakenForAnotherName)
{
    // "D", an unpaired surrogate, ".SER": told in UTF-8 with U+FFFD in the
    // surrogate's place, it would name the file made here, and repair it.
    tool::TempDir dir;
    std::filesystem::path lookalike = std::filesystem::u8path(dir.path) / std::filesystem::u8path("D\xEF\xBF\xBD.SER");
    ser::Bytes bytes = ser::File().volume_header(1, 1).object(1).item(0, "Q", "name").bytes;
    auto contents = [&] {
        std::ifstream f(lookalike, std::ios::binary);
        return ser::Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    {
        std::ofstream f(lookalike, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(contents(), bytes);
    std::wstring dir_wide = win_widen(dir.path.c_str());
    std::wstring bad = dir_wide + L"/D" + std::wstring(1, static_cast<wchar_t>(0xD800)) + L".SER";
    std::string out;
    // A cross-built test knows the exe by its path on the build machine,
    // which wine shows as drive Z.
    std::string exe = PLOMEK_EXE;
    if (exe[0] == '/')
        exe = "Z:" + exe;
    DWORD code = run_exe(win_widen(exe.c_str()), L"\"" + bad + L"\"", dir.file("out.txt"), &out);
    std::string shown = dir.path + "/D\xEF\xBF\xBD.SER";
    EXPECT_EQ(out, " Error: Argument 1 (" + shown + ") is not valid Unicode text; nothing was opened.\r\n");
    EXPECT_EQ(code, 16u);
    EXPECT_EQ(contents(), bytes);
}
