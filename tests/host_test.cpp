// The POSIX host behind dos_call, called the way the tool calls it: function
// codes, 16-bit halves, selectors, and results read from last_regs.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/run_tool.h"
#include "sys/dos.h"
#include "sys/host.h"

using ser::Bytes;

namespace {

using Regs = std::array<uint16_t, 6>;  // ax, bx, cx, dx, si, di

// The host's error codes: errno numbers on POSIX, the system's own on
// Windows. A bad address and a missing service are dos_call's, the same on both.
#ifdef _WIN32
constexpr uint16_t NOT_FOUND = 2;        // ERROR_FILE_NOT_FOUND
constexpr uint16_t BAD_HANDLE = 6;       // ERROR_INVALID_HANDLE
constexpr uint16_t BEFORE_START = 131;   // ERROR_NEGATIVE_SEEK
constexpr uint16_t PAST_32_BITS = 223;   // ERROR_FILE_TOO_LARGE
constexpr int EXISTS = 80;               // ERROR_FILE_EXISTS
#else
constexpr uint16_t NOT_FOUND = ENOENT;
constexpr uint16_t BAD_HANDLE = EBADF;
constexpr uint16_t BEFORE_START = EINVAL;
constexpr uint16_t PAST_32_BITS = EFBIG;
constexpr int EXISTS = EEXIST;
#endif

Regs regs()
{
    return {last_regs.ax, last_regs.bx, last_regs.cx, last_regs.dx, last_regs.si, last_regs.di};
}

uint32_t position()
{
    return (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
}

Bytes pattern(size_t n)
{
    // No period of 256 or 65536, so a position off by either shows.
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

class Host : public ::testing::Test {
protected:
    tool::TempDir dir;
    std::string path = dir.file("F.SER");
    uint8_t buf[64];
    uint16_t buf_sel = 0;

    void SetUp() override
    {
        dos_clear_selectors();
        std::memset(buf, 0x5C, sizeof buf);
        buf_sel = dos_selector(buf, sizeof buf);
        last_regs = LastRegs{0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    }

    uint16_t open(const Bytes& contents)
    {
        tool::write_file(path, contents);
        uint16_t sel = dos_selector(path.c_str(), path.size() + 1);
        EXPECT_EQ(dos_call(DOS_OPEN_READ_WRITE, 0, 0, sel), 1);
        return last_regs.ax;
    }

    uint32_t tell(uint16_t h)
    {
        EXPECT_EQ(dos_call(DOS_SEEK_CUR, h, 0, 0), 1);
        return position();
    }
};

TEST_F(Host, OpenOfAMissingPathFailsAndCreatesNothing)
{
    uint16_t sel = dos_selector(path.c_str(), path.size() + 1);
    EXPECT_EQ(dos_call(DOS_OPEN_READ_WRITE, 0x1111, 0x2222, sel, 0x4444, 0x5555), 0);
    // Every field is written; the ones the service leaves alone come back
    // as they went in (note si before di).
    EXPECT_EQ(regs(), (Regs{NOT_FOUND, 0x1111, 0x2222, sel, 0x5555, 0x4444}));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Host, EveryFailedCallWritesAllSixFields)
{
    uint16_t h = open({1, 2, 3});
    ASSERT_EQ(dos_call(DOS_CLOSE, h), 1);
    const uint16_t codes[] = {DOS_READ, DOS_WRITE, DOS_SEEK_SET, DOS_SEEK_END, DOS_CLOSE, DOS_COMMIT};
    for (uint16_t code : codes) {
        SCOPED_TRACE(code);
        last_regs = LastRegs{0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        EXPECT_EQ(dos_call(code, h, 2, buf_sel, 0x0D0D, 0x0505), 0);
        // A write gives back in cx the bytes that reached the file: none here.
        uint16_t cx = code == DOS_WRITE ? 0 : 2;
        EXPECT_EQ(regs(), (Regs{BAD_HANDLE, h, cx, buf_sel, 0x0505, 0x0D0D}));
    }
    // A move to before the start of the file.
    h = open({1, 2, 3});
    EXPECT_EQ(dos_call(DOS_SEEK_CUR, h, 0xFFFF, 0xFFFF), 0);
    EXPECT_EQ(last_regs.ax, BEFORE_START);
    EXPECT_EQ(tell(h), 0u);
    dos_call(DOS_CLOSE, h);
}

TEST_F(Host, MoveToTheEndOfAnEmptyFile)
{
    uint16_t h = open({});
    EXPECT_EQ(dos_call(DOS_SEEK_END, h, 0, 0), 1);
    EXPECT_EQ(last_regs.ax, 0);
    EXPECT_EQ(last_regs.dx, 0);
    // Nothing to read there, and that is no failure.
    EXPECT_EQ(dos_call(DOS_READ, h, 4, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 0);
    dos_call(DOS_CLOSE, h);
}

TEST_F(Host, PositionsPast65535TravelInTwoHalves)
{
    const Bytes contents = pattern(70001);
    uint16_t h = open(contents);
    ASSERT_EQ(dos_call(DOS_SEEK_END, h, 0, 0), 1);
    EXPECT_EQ(last_regs.dx, 1);
    EXPECT_EQ(last_regs.ax, 70001 - 65536);

    // CX is the high half of a move from the start, DX the low half.
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0x0001, 0x0010), 1);
    ASSERT_EQ(dos_call(DOS_READ, h, 4, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 4);
    EXPECT_EQ(0, std::memcmp(buf, &contents[0x10010], 4));
    EXPECT_EQ(tell(h), 0x10014u);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 0x0010), 1);
    ASSERT_EQ(dos_call(DOS_READ, h, 4, buf_sel), 1);
    EXPECT_EQ(0, std::memcmp(buf, &contents[0x10], 4));

    // Relative moves take CX:DX as a signed distance.
    ASSERT_EQ(dos_call(DOS_SEEK_END, h, 0xFFFF, 0xFFFF), 1);
    EXPECT_EQ(position(), 70000u);
    ASSERT_EQ(dos_call(DOS_SEEK_CUR, h, 0xFFFF, 0x0000), 1);
    EXPECT_EQ(position(), 70000u - 65536u);
    dos_call(DOS_CLOSE, h);
}

TEST_F(Host, ShortReadsAndEmptyReadsSucceed)
{
    const Bytes contents = pattern(10);
    uint16_t h = open(contents);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 8), 1);
    EXPECT_EQ(dos_call(DOS_READ, h, 4, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 2);
    EXPECT_EQ(0, std::memcmp(buf, &contents[8], 2));
    EXPECT_EQ(buf[2], 0x5C);
    EXPECT_EQ(tell(h), 10u);
    EXPECT_EQ(dos_call(DOS_READ, h, 4, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 0);

    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 3), 1);
    std::memset(buf, 0x5C, sizeof buf);
    EXPECT_EQ(dos_call(DOS_READ, h, 0, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 0);
    EXPECT_EQ(buf[0], 0x5C);
    EXPECT_EQ(tell(h), 3u);
    dos_call(DOS_CLOSE, h);
}

TEST_F(Host, HeaderThenBodyLeavesThePositionPastBoth)
{
    const Bytes contents = pattern(100);
    uint16_t h = open(contents);
    uint8_t header[4];
    uint16_t header_sel = dos_selector(header, sizeof header);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 42), 1);
    ASSERT_EQ(dos_call(DOS_READ, h, 4, header_sel), 1);
    ASSERT_EQ(dos_call(DOS_READ, h, 23, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 23);
    EXPECT_EQ(tell(h), 42u + 4u + 23u);
    EXPECT_EQ(0, std::memcmp(header, &contents[42], 4));
    EXPECT_EQ(0, std::memcmp(buf, &contents[46], 23));
    dos_call(DOS_CLOSE, h);
}

TEST_F(Host, FunctionNumbersOutsideTheServiceRangeReturnAx)
{
    for (uint16_t code : {0x0000, 0x2E00, 0x2EFF, 0x8000, 0x80FF, 0xFF12}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(dos_call(static_cast<uint16_t>(code), 7, 8, 9), code);
        EXPECT_EQ(regs(), (Regs{static_cast<uint16_t>(code), 7, 8, 9, 0, 0}));
    }
    // The edges of the range answer 1 or 0; no such service exists here.
    for (uint16_t code : {0x2F00, 0x7FFF}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(dos_call(code, 7, 8, 9), 0);
        EXPECT_EQ(last_regs.ax, ENOSYS);
    }
}

TEST_F(Host, CountsThatDoNotFitTheSelectorsBlockFail)
{
    const Bytes contents = pattern(32);
    uint16_t h = open(contents);
    uint16_t half = dos_selector(buf, 8);  // the same block, now of 8 bytes
    EXPECT_EQ(dos_call(DOS_READ, h, 9, half), 0);
    EXPECT_EQ(last_regs.ax, EFAULT);
    EXPECT_EQ(tell(h), 0u);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0x5C);

    EXPECT_EQ(dos_call(DOS_READ, h, 8, half), 1);
    EXPECT_EQ(last_regs.ax, 8);
    EXPECT_EQ(0, std::memcmp(buf, contents.data(), 8));
    EXPECT_EQ(buf[8], 0x5C);

    EXPECT_EQ(dos_call(DOS_WRITE, h, 9, half), 0);
    EXPECT_EQ(last_regs.ax, EFAULT);
    // Selector 0, free slots up to the last and the first past them, with
    // a count and without: none stands for any memory.
    for (uint16_t unknown : {0, 7, 8, 9, 0xFFFF}) {
        for (uint16_t count : {0, 1}) {
            SCOPED_TRACE(testing::Message() << unknown << " " << count);
            EXPECT_EQ(dos_call(DOS_READ, h, count, unknown), 0);
            EXPECT_EQ(last_regs.ax, EFAULT);
        }
    }
    dos_call(DOS_CLOSE, h);
    EXPECT_TRUE(tool::read_file(path) == contents);

    // A path whose block holds no NUL is not opened.
    std::string other = dir.file("G.SER");
    EXPECT_EQ(dos_call(DOS_OPEN_READ_WRITE, 0, 0, dos_selector(other.data(), other.size())), 0);
    EXPECT_EQ(last_regs.ax, EFAULT);
}

TEST_F(Host, WriteThenReadBackThenClose)
{
    Bytes contents = pattern(12);
    uint16_t h = open(contents);
    std::memcpy(buf, "HELLO", 5);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 3), 1);
    EXPECT_EQ(dos_call(DOS_WRITE, h, 5, buf_sel), 1);
    EXPECT_EQ(last_regs.ax, 5);
    EXPECT_EQ(tell(h), 8u);
    EXPECT_EQ(dos_call(DOS_COMMIT, h), 1);
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0, 3), 1);
    ASSERT_EQ(dos_call(DOS_READ, h, 5, buf_sel), 1);
    EXPECT_EQ(0, std::memcmp(buf, "HELLO", 5));

    EXPECT_EQ(dos_call(DOS_CLOSE, h), 1);
    EXPECT_EQ(dos_call(DOS_READ, h, 1, buf_sel), 0);
    EXPECT_EQ(last_regs.ax, BAD_HANDLE);
    EXPECT_EQ(dos_call(DOS_CLOSE, h), 0);
    EXPECT_EQ(last_regs.ax, BAD_HANDLE);

    // Written in place: same length, five bytes changed.
    std::memcpy(&contents[3], "HELLO", 5);
    EXPECT_TRUE(tool::read_file(path) == contents);
}

TEST_F(Host, SizesOf4GiBAndMoreAreRefused)
{
    tool::write_file(path, {1, 2});
    std::error_code grown;
    std::filesystem::resize_file(path, 0x100000002ull, grown);
    if (grown)
        GTEST_SKIP() << "no sparse file of 4 GiB here";
    uint16_t sel = dos_selector(path.c_str(), path.size() + 1);
    ASSERT_EQ(dos_call(DOS_OPEN_READ_WRITE, 0, 0, sel), 1);
    uint16_t h = last_regs.ax;
    EXPECT_EQ(dos_call(DOS_SEEK_END, h, 0, 0), 0);
    EXPECT_EQ(last_regs.ax, PAST_32_BITS);
    ASSERT_EQ(dos_call(DOS_SEEK_SET, h, 0xFFFF, 0xFFFF), 1);
    EXPECT_EQ(position(), 0xFFFFFFFFu);
    EXPECT_EQ(dos_call(DOS_SEEK_CUR, h, 0, 1), 0);
    EXPECT_EQ(last_regs.ax, PAST_32_BITS);
    dos_call(DOS_CLOSE, h);
}

}  // namespace

// The file operations beside the volume's own: a new file that never takes
// an old one's place, a rename that replaces, a removal, a folder's flush.
TEST_F(Host, CreateRenameRemoveAndFlushTheFolder)
{
    std::string made = dir.file("NEW.TMP");
    uint16_t h = 0;
    ASSERT_EQ(host_create(made.c_str(), &h), 0);
    uint16_t put = 0;
    EXPECT_EQ(host_write_at(h, reinterpret_cast<const uint8_t*>("NEW"), 3, 0, &put), 0);
    EXPECT_EQ(host_commit(h), 0);
    EXPECT_EQ(host_close(h), 0);
    EXPECT_EQ(host_flush_folder(made.c_str()), 0);

    // An existing file is refused and left as it was.
    tool::write_file(path, Bytes{'O', 'L', 'D'});
    EXPECT_EQ(host_create(path.c_str(), &h), EXISTS);
    EXPECT_TRUE(tool::read_file(path) == (Bytes{'O', 'L', 'D'}));

    // The rename replaces the old file in one step.
    EXPECT_EQ(host_rename(made.c_str(), path.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_TRUE(tool::read_file(path) == (Bytes{'N', 'E', 'W'}));
    EXPECT_NE(host_rename(made.c_str(), path.c_str()), 0);

    EXPECT_EQ(host_remove(path.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(host_remove(path.c_str()), 0);
}
