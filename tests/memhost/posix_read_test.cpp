// The POSIX host carries on a read that the kernel cuts short: the callers
// take a short count for the end of the file.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "sys/host.h"

namespace {

TEST(PosixHostRead, ARequestDeliveredInPiecesComesBackWhole)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe hands a reader what is there, so each piece is a short read.
    std::thread writer([w = fds[1]] {
        for (uint8_t piece = 0; piece < 5; piece++) {
            uint8_t bytes[20];
            for (int i = 0; i < 20; i++)
                bytes[i] = static_cast<uint8_t>(piece * 20 + i);
            ASSERT_EQ(write(w, bytes, sizeof bytes), 20);
            usleep(20000);
        }
        close(w);
    });
    uint8_t got[120] = {};
    uint16_t count = 0;
    EXPECT_EQ(host_read(static_cast<uint16_t>(fds[0]), got, 100, &count), 0);
    EXPECT_EQ(count, 100);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(got[i], i);
    // Once the writer is gone the read ends early: that is the end of the file.
    EXPECT_EQ(host_read(static_cast<uint16_t>(fds[0]), got, 10, &count), 0);
    EXPECT_EQ(count, 0);
    writer.join();
    close(fds[0]);
}

}  // namespace
