// The POSIX host carries on a read that the kernel cuts short: the callers
// take a short count for the end of the file.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>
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

void on_alarm(int) {}

TEST(PosixHostRead, ASignalDuringTheReadDoesNotEndIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Without SA_RESTART the blocked read() returns EINTR when the timer fires.
    struct sigaction act {}, old {};
    act.sa_handler = on_alarm;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 30000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    std::thread writer([w = fds[1]] {
        // The signal must land on the reading thread.
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
        usleep(150000);
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(write(w, bytes, sizeof bytes), 8);
        close(w);
    });
    uint8_t got[8] = {};
    uint16_t count = 0;
    EXPECT_EQ(host_read(static_cast<uint16_t>(fds[0]), got, 8, &count), 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(got[7], 8);
    writer.join();
    sigaction(SIGALRM, &old, nullptr);
    close(fds[0]);
}

}  // namespace
