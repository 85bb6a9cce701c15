// The file services as the host carries them out: with the read-ahead
// window (the default build) the reads are served from memory, and they must
// give exactly the bytes, counts, positions and error codes of one system
// call per service (PLOMEK_READ_AHEAD=OFF). Every test here passes in both.
// The window is the same on every host: the Windows tests take in the tests
// above the POSIX-only part at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#ifndef _WIN32
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

#include "support/run_tool.h"
#include "sys/host.h"

namespace {

// Larger than the largest window, so that reading it through crosses
// several window edges.
constexpr size_t PATTERN_SIZE = 700 * 1024 + 3;

uint8_t pattern_at(size_t i)
{
    return static_cast<uint8_t>(i * 131 + (i >> 9));
}

ser::Bytes pattern(size_t size)
{
    ser::Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = pattern_at(i);
    return b;
}

struct Handle {
    uint16_t h = 0;
    explicit Handle(const std::string& path, HostAccess access = HOST_READ_WRITE)
    {
        EXPECT_EQ(host_open(path.c_str(), access, &h), 0);
    }
    ~Handle() { host_close(h); }

    uint32_t seek(HostWhence whence, int64_t distance)
    {
        uint32_t at = 0xDEADBEEF;
        EXPECT_EQ(host_seek(h, whence, distance, &at), 0);
        return at;
    }
    uint32_t position() { return seek(HOST_FROM_CURRENT, 0); }
    ser::Bytes read(uint16_t count)
    {
        ser::Bytes b(count, 0xAA);
        uint16_t got = 0xFFFF;
        EXPECT_EQ(host_read(h, b.data(), count, &got), 0);
        b.resize(got <= count ? got : count);
        return b;
    }
    void write(const ser::Bytes& b)
    {
        uint16_t put = 0;
        EXPECT_EQ(host_write(h, b.data(), static_cast<uint16_t>(b.size()), &put), 0);
        EXPECT_EQ(put, b.size());
    }
};

ser::Bytes slice(const ser::Bytes& b, size_t from, size_t count)
{
    if (from >= b.size())
        return {};
    return ser::Bytes(b.begin() + from, b.begin() + from + std::min(count, b.size() - from));
}

class ReadAhead : public ::testing::Test {
protected:
    tool::TempDir dir;
    std::string path = dir.file("DATA.SER");
    ser::Bytes content = pattern(PATTERN_SIZE);
    void SetUp() override { tool::write_file(path, content); }
};

TEST_F(ReadAhead, ReadingOnThroughTheFileGivesEveryByteAndEndsShort)
{
    Handle f(path);
    // Odd sizes, so that reads straddle every window edge at some point.
    const uint16_t sizes[] = {4, 26, 1, 4093, 32763, 7, 513, 60000};
    size_t at = 0;
    for (int i = 0; at < content.size(); i++) {
        uint16_t count = sizes[i % 8];
        ser::Bytes got = f.read(count);
        ASSERT_EQ(got, slice(content, at, count)) << "read " << i << " at " << at;
        at += got.size();
        ASSERT_EQ(f.position(), at);
    }
    EXPECT_EQ(at, content.size());
    EXPECT_EQ(f.read(4).size(), 0u);
    EXPECT_EQ(f.read(0).size(), 0u);
    EXPECT_EQ(f.position(), content.size());
}

TEST_F(ReadAhead, JumpsFarAheadAndBackReadTheBytesThere)
{
    Handle f(path);
    EXPECT_EQ(f.read(30), slice(content, 0, 30));
    // The reader's road over item data: a move far past what was read.
    for (uint32_t at : {500001u, 20u, 262144u, 262140u, 700000u, 3u}) {
        EXPECT_EQ(f.seek(HOST_FROM_START, at), at);
        EXPECT_EQ(f.read(300), slice(content, at, 300)) << "at " << at;
        EXPECT_EQ(f.position(), std::min<size_t>(at + 300, content.size()));
    }
    EXPECT_EQ(f.seek(HOST_FROM_CURRENT, -100), 203u);
    EXPECT_EQ(f.read(10), slice(content, 203, 10));
    EXPECT_EQ(f.seek(HOST_FROM_END, 0), content.size());
    EXPECT_EQ(f.seek(HOST_FROM_END, -5), content.size() - 5);
    EXPECT_EQ(f.read(100), slice(content, content.size() - 5, 100));
    // Past the end: nothing to read, and the position stays where it was put.
    EXPECT_EQ(f.seek(HOST_FROM_START, content.size() + 50), content.size() + 50);
    EXPECT_EQ(f.read(10).size(), 0u);
    EXPECT_EQ(f.position(), content.size() + 50);
}

TEST_F(ReadAhead, AReadAfterAWriteSeesTheWrittenBytesInTheFileAndThroughEveryHandle)
{
    Handle a(path);
    // Both have the region in their windows before the write. (Windows lets
    // no second handle in beside a writer: there the writer's own window is
    // the one to keep up to date.)
    EXPECT_EQ(a.read(2000), slice(content, 0, 2000));
#ifndef _WIN32
    Handle b(path);
    EXPECT_EQ(b.seek(HOST_FROM_START, 50), 50u);
    EXPECT_EQ(b.read(1000), slice(content, 50, 1000));
#endif

    ser::Bytes body(64, 0x00);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(0x40 + i);
    EXPECT_EQ(a.seek(HOST_FROM_START, 104), 104u);
    a.write(body);
    EXPECT_EQ(a.position(), 168u);
    for (size_t i = 0; i < body.size(); i++)
        content[104 + i] = body[i];

    EXPECT_EQ(a.seek(HOST_FROM_START, 90), 90u);
    EXPECT_EQ(a.read(100), slice(content, 90, 100));
#ifndef _WIN32
    EXPECT_EQ(b.seek(HOST_FROM_START, 100), 100u);
    EXPECT_EQ(b.read(80), slice(content, 100, 80));
#endif
    EXPECT_EQ(tool::read_file(path), content);
}

TEST_F(ReadAhead, AWritePastTheEndIsReadBackAfterAShortRead)
{
    Handle f(path);
    EXPECT_EQ(f.seek(HOST_FROM_START, content.size() - 10), content.size() - 10);
    EXPECT_EQ(f.read(100), slice(content, content.size() - 10, 100));
    f.write({1, 2, 3, 4, 5});
    content.insert(content.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(f.seek(HOST_FROM_END, 0), content.size());
    EXPECT_EQ(f.seek(HOST_FROM_START, content.size() - 12), content.size() - 12);
    EXPECT_EQ(f.read(100), slice(content, content.size() - 12, 100));
}

TEST_F(ReadAhead, TwoHandlesKeepTheirOwnPositionsAndBytes)
{
    Handle a(path, HOST_READ_ONLY), b(path, HOST_READ_ONLY);
    EXPECT_EQ(b.seek(HOST_FROM_START, 400000), 400000u);
    EXPECT_EQ(a.read(100), slice(content, 0, 100));
    EXPECT_EQ(b.read(100), slice(content, 400000, 100));
    EXPECT_EQ(a.read(100), slice(content, 100, 100));
    EXPECT_EQ(a.position(), 200u);
    EXPECT_EQ(b.position(), 400100u);
}

TEST_F(ReadAhead, AFileChangedBetweenOpensIsReadAsItIsNow)
{
    {
        Handle f(path);
        EXPECT_EQ(f.read(5000), slice(content, 0, 5000));
    }
    ser::Bytes now = pattern(3000);
    for (auto& byte : now)
        byte ^= 0x5A;
    tool::write_file(path, now);
    Handle f(path);
    EXPECT_EQ(f.seek(HOST_FROM_END, 0), 3000u);
    EXPECT_EQ(f.seek(HOST_FROM_START, 0), 0u);
    EXPECT_EQ(f.read(5000), now);
    EXPECT_EQ(f.position(), 3000u);
}

// The rest is POSIX's own: its error codes and the kernel's way with a move
// past 32 bits (Windows refuses it and stays: see win_host_test.cpp),
// pipes, and strace.
#ifndef _WIN32

TEST_F(ReadAhead, RefusedMovesGiveTheKernelsCodesAndPositions)
{
    Handle f(path);
    EXPECT_EQ(f.seek(HOST_FROM_START, 1000), 1000u);
    uint32_t at = 7;
    // Before the start: refused, and the position stays.
    EXPECT_EQ(host_seek(f.h, HOST_FROM_CURRENT, -1001, &at), EINVAL);
    EXPECT_EQ(host_seek(f.h, HOST_FROM_END, -static_cast<int64_t>(content.size()) - 1, &at), EINVAL);
    EXPECT_EQ(at, 7u);
    EXPECT_EQ(f.position(), 1000u);
    // Past 32 bits: refused, but the position has moved there, as a
    // descriptor's does; moving back by one lands on the largest offset.
    EXPECT_EQ(host_seek(f.h, HOST_FROM_START, 0x100000000LL, &at), EFBIG);
    EXPECT_EQ(host_seek(f.h, HOST_FROM_CURRENT, 0, &at), EFBIG);
    EXPECT_EQ(f.seek(HOST_FROM_CURRENT, -1), 0xFFFFFFFFu);
    EXPECT_EQ(f.read(4).size(), 0u);
    EXPECT_EQ(f.seek(HOST_FROM_START, 8), 8u);
    EXPECT_EQ(f.read(4), slice(content, 8, 4));
}

TEST(ReadAheadHost, OpenNeitherCreatesNorTruncatesAndAClosedHandleFails)
{
    tool::TempDir dir;
    std::string missing = dir.file("NONE.SER");
    uint16_t h = 0;
    EXPECT_EQ(host_open(missing.c_str(), HOST_READ_WRITE, &h), ENOENT);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    std::string path = dir.file("KEEP.SER");
    tool::write_file(path, pattern(100));
    ASSERT_EQ(host_open(path.c_str(), HOST_READ_WRITE, &h), 0);
    EXPECT_EQ(tool::read_file(path), pattern(100));
    uint8_t b[8];
    uint16_t got = 0;
    EXPECT_EQ(host_read(h, b, 8, &got), 0);
    EXPECT_EQ(host_close(h), 0);
    EXPECT_EQ(host_read(h, b, 8, &got), EBADF);
    uint32_t at = 0;
    EXPECT_EQ(host_seek(h, HOST_FROM_CURRENT, 0, &at), EBADF);
}

TEST(ReadAheadHost, AReadThatArrivesInPiecesIsCarriedOnToTheFullCount)
{
    // A pipe hands its bytes over as they are written, so the kernel cuts
    // each read short; only the end of the data may end the read.
    tool::TempDir dir;
    std::string fifo = dir.file("PIPE.SER");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint16_t h = 0;
    ASSERT_EQ(host_open(fifo.c_str(), HOST_READ_WRITE, &h), 0);
    // The host opens what is no volume without waiting and leaves it so;
    // here its reads are to wait as a volume's do.
    ASSERT_EQ(fcntl(h, F_SETFL, fcntl(h, F_GETFL) & ~O_NONBLOCK), 0);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::thread feed([writer] {
        for (int i = 0; i < 4; i++) {
            uint8_t piece[25];
            for (int k = 0; k < 25; k++)
                piece[k] = static_cast<uint8_t>(i * 25 + k);
            EXPECT_EQ(write(writer, piece, sizeof piece), 25);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    uint8_t b[100] = {};
    uint16_t got = 0;
    EXPECT_EQ(host_read(h, b, 100, &got), 0);
    feed.join();
    close(writer);
    EXPECT_EQ(got, 100);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(b[i], i);
    host_close(h);
}

// Runs plomek under strace and adds up the bytes it read from its file.
long bytes_read_by_tool(const std::string& path, std::string* out)
{
    tool::TempDir dir;
    std::string trace = dir.file("trace");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("strace", "strace", "-f", "-qq", "-o", trace.c_str(), "-e", "trace=openat,read,pread64",
               PLOMEK_BIN, path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
        return -1;
    std::ifstream in(trace);
    std::string line;
    std::string fd;
    long total = 0;
    while (std::getline(in, line)) {
        *out += line + "\n";
        if (line.find("openat(") != std::string::npos && line.find(path) != std::string::npos) {
            fd = line.substr(line.rfind("= ") + 2);
            continue;
        }
        std::string head;
        if (line.find(" read(") != std::string::npos)
            head = "read(";
        else if (line.find(" pread64(") != std::string::npos)
            head = "pread64(";
        if (fd.empty() || head.empty() || line.find(head + fd + ",") == std::string::npos)
            continue;
        total += std::stol(line.substr(line.rfind("= ") + 2));
    }
    return total;
}

TEST(ReadAheadHost, TheToolReadsNoItemDataBeyondASmallReadAtEachRecord)
{
    tool::TempDir dir;
    std::string path = dir.file("BIG.SER");
    ser::File f;
    f.volume_header(1, 2).object(4, 0x0002);
    for (int i = 0; i < 4; i++)
        f.item(100000 + i, ".", "large");
    f.object(4);
    for (int i = 0; i < 4; i++)
        f.item(65000, ".", "large");
    tool::write_file(path, f.bytes);

    std::string trace;
    long total = bytes_read_by_tool(path, &trace);
    if (total < 0)
        GTEST_SKIP() << "strace is not available";
    // Ten records: a few hundred bytes each at most, of a file of 660 KB.
    EXPECT_GT(total, 0) << trace;
    EXPECT_LE(total, 10 * 600) << trace;
}

#endif

}  // namespace
