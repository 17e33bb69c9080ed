// The POSIX port over real pseudo-terminals: bytes both ways, the queues and their
// purges, the I/O thread against a dead line or input taken from under it, waits for
// input that outlive their deadline, the line's control calls.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_test_support.h"
#include "pty.h"
#include "serport.h"
#include "serport_e.h"
#include "serport_posix_map.h"
#include "serport_posix_sys.h"
#include "skip.h"

namespace {

// A fresh pseudo-terminal starts cooked: echo, CR/LF mapping, XON/XOFF, signals. Every
// byte value must still pass unchanged both ways.
TEST(Port, AllByteValuesBothWays) {
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);

    ASSERT_EQ(port.Write(all.data(), 256), 256);
    ASSERT_EQ(port.WaitForWrites(), 0);
    EXPECT_EQ(read_exactly(pty.master, 256), all);

    ASSERT_EQ(write(pty.master, all.data(), 256), 256);
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < 256 && Clock::now() < deadline) {
        if (port.WaitForReads(100) <= 0) continue;
        std::uint8_t buf[256];
        const int n = port.Read(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, all);
    // Nothing came back on its own (no echo).
    pollfd p{pty.master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
}

// Both directions at once, in odd sizes on the caller's side; checked byte for byte.
TEST(Port, StreamOfMegabytesBothWays) {
    constexpr size_t kBytes = 2 << 20;
    auto pattern = [](size_t i) { return static_cast<std::uint8_t>((i * 7919u) ^ (i >> 9)); };
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 460800, "8N1", 32), 0);

    bool peer_ok = true;
    std::thread peer([&] {
        size_t sent = 0, received = 0;
        std::uint8_t buf[1000];
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while ((sent < kBytes || received < kBytes) && Clock::now() < deadline) {
            pollfd p{pty.master, POLLIN, 0};
            if (sent < kBytes) p.events |= POLLOUT;
            if (poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLOUT) && sent < kBytes) {
                const size_t n = std::min(sizeof buf, kBytes - sent);
                for (size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i);
                const ssize_t w = write(pty.master, buf, n);
                if (w > 0) sent += static_cast<size_t>(w);
            }
            if (p.revents & POLLIN) {
                const ssize_t r = read(pty.master, buf, sizeof buf);
                for (ssize_t i = 0; i < r; ++i) peer_ok &= buf[i] == pattern(received + i);
                if (r > 0) received += static_cast<size_t>(r);
            }
        }
        peer_ok &= sent == kBytes && received == kBytes;
    });

    size_t written = 0, received = 0;
    bool host_ok = true;
    unsigned odd = 1;
    std::uint8_t buf[997];
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((written < kBytes || received < kBytes) && Clock::now() < deadline) {
        odd = odd * 5 % 997 + 1;
        if (written < kBytes) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(odd, kBytes - written));
            for (unsigned i = 0; i < n; ++i) buf[i] = pattern(written + i);
            written += static_cast<size_t>(port.Write(buf, n));
        }
        const int pending = port.PendingReads();
        host_ok &= pending <= 4095;
        if (pending == 0 && received < kBytes && port.WaitForReads(10) == 0) continue;
        const int r = port.Read(buf, odd);
        for (int i = 0; i < r; ++i) host_ok &= buf[i] == pattern(received + i);
        received += static_cast<size_t>(r);
    }
    EXPECT_EQ(port.WaitForWrites(), 0);
    peer.join();
    EXPECT_EQ(written, kBytes);
    EXPECT_EQ(received, kBytes);
    EXPECT_TRUE(host_ok);
    EXPECT_TRUE(peer_ok);
}

// A dead line ends every wait at once, with the system's reason, once what arrived
// before it has been read.
TEST(Port, PeerHangUpEndsTheThreadAndEveryWait) {
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
    ASSERT_EQ(write(pty.master, "bye", 3), 3);
    ASSERT_EQ(port.WaitForReads(5000), 3);

    int waited = 0, wait_errno = 0;
    std::thread waiter([&] {
        std::uint8_t b[3];
        port.Read(b, sizeof b);
        waited = port.WaitForReads(20000);  // in progress when the line dies
        wait_errno = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto hung_up = Clock::now();
    close(pty.slave);
    pty.slave = -1;
    pty.close_master();
    waiter.join();
    EXPECT_LT(Clock::now() - hung_up, std::chrono::seconds(5));
    EXPECT_EQ(waited, SP_ERR_WAITFORSINGLEOBJECT);
    EXPECT_EQ(wait_errno, EIO);

    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(port.WaitForReads(20000), SP_ERR_WAITFORSINGLEOBJECT);
    EXPECT_EQ(errno, EIO);
    // Nothing is queued, but a line that cannot say what it still holds has not sent it.
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
    const std::uint8_t bytes[16] = {};
    port.Write(bytes, sizeof bytes);
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
    port.Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

/// A port open on a fresh pseudo-terminal whose far end reads nothing unless told.
class Queues : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(port.Open(pty.name.c_str(), 460800, "8N1", 32), 0); }
    Pty pty;
    SerPort port;
    std::uint8_t b[5000] = {};
};

TEST_F(Queues, EmptyQueuesAndInvalidArguments) {
    EXPECT_EQ(port.Read(b, sizeof b), 0);
    EXPECT_EQ(port.PendingReads(), 0);
    EXPECT_EQ(port.WaitForReads(0), SP_ERR_INVALID_ARG);
    EXPECT_EQ(port.WaitForReads(50), 0);
    EXPECT_EQ(port.Write(b, 0), 0);
    EXPECT_EQ(port.Write(nullptr, 1), SP_ERR_INVALID_ARG);
    EXPECT_EQ(port.Read(nullptr, 1), SP_ERR_INVALID_ARG);
}

TEST_F(Queues, OneWriteTakesAtMostAQueueful) {
    EXPECT_EQ(port.Write(b, 5000), 4096);
}

// The far end reads nothing: the device stops taking bytes, the wait for them gives up
// (after its stall limit of 3 s), and the queue then stays full.
TEST_F(Queues, ALineThatTakesNothingFailsTheWaitAndStaysFull) {
    // The terminal takes tens of KiB before it is full.
    int waits = 0;
    do {
        port.Write(b, sizeof b);
    } while (port.WaitForWrites() == 0 && ++waits < 1000);
    EXPECT_LT(waits, 1000);
    port.Write(b, sizeof b);
    EXPECT_EQ(port.Write(b, 1), 0);
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
}

// With the far end's output stopped, the device takes nothing and the queue would stay
// full: only the purge empties it, and what it held never reaches the wire.
TEST_F(Queues, PurgeWritesEmptiesTheTransmitQueue) {
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    ASSERT_EQ(port.Write(b, 4096), 4096);
    EXPECT_EQ(port.PurgeWrites(), 0);
    EXPECT_EQ(port.WaitForWrites(), 0);
    ASSERT_EQ(tcflow(pty.slave, TCOON), 0);
    pollfd p{pty.master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "purged bytes went out";
}

TEST_F(Queues, PurgeReadsDropsWhatArrived) {
    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    EXPECT_EQ(port.WaitForReads(2000), 3);
    EXPECT_EQ(port.PurgeReads(), 0);
    EXPECT_EQ(port.PendingReads(), 0);
}

// A purge drops what came before it and keeps what came after it, wherever it falls
// among the I/O thread's steps: the thread held after it read bytes older than the
// purge, or held before a read that would come after the purge (where it once dropped
// the target's answer to the command that followed the purge).
TEST(Port, APurgeKeepsWhatCameAfterIt) {
    const struct {
        const char* name;
        ReadHold::Point point;
        const char* before;  // what the target says before the purge
    } cases[] = {
        {"held after reading what came before", ReadHold::after, "old"},
        {"held before its read", ReadHold::before, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        struct Disarm {
            ~Disarm() { g_hold.reset(); }
        } disarm;
        g_hold.point = c.point;
        g_hold.device = device_of(pty);
        const size_t before = std::strlen(c.before);
        ASSERT_EQ(write(pty.master, c.before, before), static_cast<ssize_t>(before));
        // Without input the thread still reads after its idle wait.
        ASSERT_TRUE(g_hold.wait_holds(1));
        std::mutex m;
        std::condition_variable cv;
        bool purged = false;
        // The target answers the moment the purge is over, as it answers a command sent
        // right after it.
        std::thread purger([&] {
            EXPECT_EQ(port.PurgeReads(), 0);
            EXPECT_EQ(write(pty.master, "F", 1), 1);
            std::lock_guard<std::mutex> lock(m);
            purged = true;
            cv.notify_all();
        });
        {
            // A purge may wait for the thread's read; then it is released first.
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return purged; });
        }
        g_hold.device = 0;
        g_hold.release();
        purger.join();
        EXPECT_EQ(receive_until(port, "F"), "F");
    }
}

// With reads that return at once, input can be gone between poll and read: taken by our
// own purge, or by another reader of the terminal. That is no hang-up.
TEST(IoThread, LivesOnWhenInputIsTakenBetweenPollAndRead) {
    const struct {
        const char* name;
        std::function<void(SerPort&, Pty&)> take_input;
    } cases[] = {
        {"our own purge, between the wait's report and the read",
         [](SerPort& port, Pty& pty) {
             struct Disarm {
                 ~Disarm() { g_wait_hold.reset(); }
             } disarm;
             g_wait_hold.point = ReadHold::after;
             g_wait_hold.device = device_of(pty);
             ASSERT_EQ(write(pty.master, "t", 1), 1);
             ASSERT_TRUE(g_wait_hold.wait_holds(1));  // the wait has reported the input
             g_wait_hold.device = 0;
             ASSERT_EQ(port.PurgeReads(), 0);  // and takes it
             g_wait_hold.release();
         }},
        {"another reader of the terminal",
         [](SerPort&, Pty& pty) {
             std::atomic<bool> reading{true};
             std::thread other([&] {
                 while (reading) {
                     pollfd p{pty.slave, POLLIN, 0};
                     if (poll(&p, 1, 10) <= 0) continue;
                     char b[16];
                     [[maybe_unused]] ssize_t n = read(pty.slave, b, sizeof b);
                 }
             });
             for (int i = 0; i < 300; ++i) {
                 [[maybe_unused]] ssize_t n = write(pty.master, "s", 1);
                 std::this_thread::sleep_for(std::chrono::microseconds(200));
             }
             reading = false;
             other.join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        c.take_input(port, pty);
        expect_alive(port, pty);
    }
}

// The process is stopped while it waits and the line's answer arrives; it continues
// after its deadline. The answer was there all along: the wait must find it. The wait
// lasts 3 s, so that a child slow to be stopped (a loaded machine) is still inside it,
// and the stop 5 s, which ends 2 s after the wait's deadline at the least.
TEST(LastLook, AWaitThatOutlivesItsDeadlineStillSeesTheLine) {
    Pty pty;
    const std::string name = pty.name;
    SCOPED_TRACE("WaitForReads: the target answers while the waiting process is stopped");
    const int got = stopped_and_continued(
        [&](int ready) {
            SerPort port;
            if (port.Open(name.c_str(), 115200, "8N1", 32) != 0) return 90;
            [[maybe_unused]] ssize_t n = write(ready, "r", 1);
            return port.WaitForReads(3000);
        },
        [&] { ASSERT_EQ(write(pty.master, "\x06", 1), 1); }, std::chrono::seconds(5));
    EXPECT_EQ(got, 1);
}

// A pseudo-terminal has no modem lines and keeps no error counters: those calls fail
// with the system's reason, while flow control and break work.
TEST(Port, LineControlOnAPseudoTerminal) {
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
    EXPECT_EQ(port.SetRTS(), SP_ERR_ESCAPECOMMFUNCTION);
    EXPECT_EQ(port.GetLineState(), SP_ERR_GETCOMMMODEMSTATUS);
    EXPECT_EQ(port.GetComStatus(nullptr), SP_ERR_INVALID_ARG);
    SerPort_INFO info{};
    EXPECT_EQ(port.GetComStatus(&info), SP_ERR_CLEARCOMMERROR);
    EXPECT_FALSE(info.valid);

    ASSERT_EQ(port.SetFlowRtsCts(), 0);
    EXPECT_NE(pty.settings().c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port.SetRTS(), SP_ERR_HW_FLOW);
    EXPECT_EQ(port.ClearRTS(), SP_ERR_HW_FLOW);
    EXPECT_EQ(port.SetDTR(), SP_ERR_ESCAPECOMMFUNCTION);
    ASSERT_EQ(port.SetFlowXonXoff(), 0);
    EXPECT_EQ(pty.settings().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(pty.settings().c_cflag & CRTSCTS, 0u);
    ASSERT_EQ(port.SetFlowOff(), 0);
    EXPECT_EQ(pty.settings().c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(port.ClearRTS(), SP_ERR_ESCAPECOMMFUNCTION);
    EXPECT_EQ(port.SendBreak(), 0);
}

TEST(MilliSleepTest, SleepsAtLeastTheTime) {
    const auto start = Clock::now();
    MilliSleep(0);
    MilliSleep(-5);
    MilliSleep(30);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    // Room for a loaded machine, well below the 30 s of a sleep taken in seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
