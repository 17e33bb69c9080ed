// The POSIX port on a pseudo-terminal dressed as a USB adapter: the drain through the
// helper's tcdrain and its last look, the port's threads, DTR and RTS, and the close:
// bounded, the driver's settings given back, no helper left to drain another terminal.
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

// A drain asks the device at least once, even when its deadline passed before the helper
// that asks could run: the process stopped inside the helper's tcdrain, for longer than
// the whole drain may take, and the device's answer comes only after the waiting thread
// has woken to find its deadline gone.
TEST(LastLook, ADrainAsksTheDeviceEvenPastItsDeadline) {
    Pty pty;
    const std::string name = pty.name;
    const int result = stopped_and_continued(
        [&](int ready) {
            g_adapter.arm(pty);
            SerPort port;
            if (port.Open(name.c_str(), 115200, "8N1", 32) != 0) return 90;
            if (port.Write("16 bytes of data", 16) != 16) return 91;
            g_adapter.stop_in_next_drain(gettid());
            [[maybe_unused]] ssize_t n = write(ready, "r", 1);
            const int drained = port.WaitForWrites();
            return drained == 0 ? 0 : 100 + errno % 100;
        },
        [&] { EXPECT_EQ(read_exactly(pty.master, 16).size(), 16u); }, std::chrono::seconds(2),
        true);
    EXPECT_EQ(result, 0);
}

/// Threads of this process whose name starts with "zentrava-", by name, with their
/// blocked signals as /proc gives them.
std::vector<std::pair<std::string, unsigned long long>> port_threads() {
    std::vector<std::pair<std::string, unsigned long long>> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.rfind("zentrava-", 0) != 0) continue;
        std::ifstream status(task + "/status");
        unsigned long long blocked = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        found.emplace_back(name, blocked);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

/// A port open on a pseudo-terminal dressed as a USB adapter.
class OnAnAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        g_adapter.arm(pty);
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
    }
    void TearDown() override {
        g_adapter.disarm();
        port.Close();
    }
    Pty pty;
    SerPort port;
};

// The line dies while the port waits for the adapter to drain: the wait ends at once
// with the kernel's reason, not at its deadline with a time-out.
TEST_F(OnAnAdapter, ALineThatDiesDuringADrainGivesItsReason) {
    g_adapter.hold_drains(true);
    ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
    std::thread unplug([&] {
        g_adapter.wait_for_a_drain();
        close(pty.slave);
        pty.slave = -1;
        pty.close_master();
    });
    errno = 0;
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
    EXPECT_EQ(errno, EIO);
    unplug.join();
}

// A helper that a loaded machine leaves unscheduled answers late: past the drain's
// deadline, once the waiting thread has woken to find it gone and sleeps in its last
// look. The drain gives the helper a whole second there; an answer three quarters of a
// second into it is the device's, not a device that never drained. A last look of half
// a second would already have given up. Only an answer given when it was meant to be
// tells that: one that a loaded machine held up past the last look's quarter second of
// room is no verdict, and the drain is asked again.
TEST_F(OnAnAdapter, ADrainTakesTheHelpersAnswerLateInItsLastLook) {
    for (int attempt = 1;; ++attempt) {
        ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
        // 50 ms past the drain's deadline (twice the wire time of 16 bytes, and half a
        // second), counted from the helper's tcdrain, which begins after the deadline
        // was set; then the stand-in's kLateAnswer (0.7 s) once the waiting thread
        // sleeps: 1.25 s after the drain began.
        g_adapter.answer_late(gettid(), std::chrono::milliseconds(2 * 2 + 500 + 50));
        const auto asked = Clock::now();
        errno = 0;
        const int result = port.WaitForWrites();
        const int wait_errno = errno;
        if (g_adapter.late_answer() - asked < std::chrono::milliseconds(1400)) {
            EXPECT_EQ(result, 0) << std::strerror(wait_errno);
            return;
        }
        ASSERT_LT(attempt, 3) << "the stand-in never answered when it meant to";
    }
}

// Ctrl+C must reach the thread that looks at it: a signal taken by one of the port's
// threads would cut its device call short (tcdrain failing with EINTR) and the user
// would read a port failure instead of "Terminated by user!".
TEST_F(OnAnAdapter, ThePortsThreadsTakeNoneOfTheSignalsTheProgramHandles) {
    ASSERT_EQ(port.Write("x", 1), 1);
    ASSERT_EQ(port.WaitForWrites(), 0);  // the drain helper is running by now
    const auto threads = port_threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].first, "zentrava-drain");
    EXPECT_EQ(threads[1].first, "zentrava-io");
    for (const auto& [name, blocked] : threads) {
        SCOPED_TRACE(name);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            EXPECT_NE(blocked & (1ULL << (sig - 1)), 0u) << sigabbrev_np(sig);
        }
        EXPECT_EQ(blocked & (1ULL << (SIGSEGV - 1)), 0u);
    }
}

// DTR and RTS are the port's to raise: Linux raises both at every open, so only a
// driver that does not (this stand-in) shows that Open asks for them.
TEST_F(OnAnAdapter, OpenRaisesDtrAndRtsAndTheCallsMoveThem) {
    EXPECT_EQ(g_adapter.dtr_rts(), TIOCM_DTR | TIOCM_RTS);
    const struct {
        const char* what;
        int (SerPort::*op)();
        int after;
    } steps[] = {
        {"ClearDTR", &SerPort::ClearDTR, TIOCM_RTS},
        {"ClearRTS", &SerPort::ClearRTS, 0},
        {"SetDTR", &SerPort::SetDTR, TIOCM_DTR},
        {"SetRTS", &SerPort::SetRTS, TIOCM_DTR | TIOCM_RTS},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ((port.*step.op)(), 0);
        EXPECT_EQ(g_adapter.dtr_rts(), step.after);
    }
}

// On a USB adapter the driver's closing wait (30 s by default) would hold the last
// close while the adapter keeps output it does not send; the port turns it off while it
// holds the line. It gives it back once the device holds nothing, and Close stays
// bounded when the device never empties (its drain helper stuck inside tcdrain). A
// purge takes back only what its flush threw away: where the driver flushes nothing of
// its own, the device still holds what it was handed, however much TIOCOUTQ counted.
TEST(CloseOnAnAdapter, IsBoundedAndGivesTheDriverSettingsBack) {
    const struct {
        const char* name;
        bool stuck;
        int closing_wait_after;  // what the driver holds once the port is closed
        int purged_outq = -1;    // a purge before the close, TIOCOUTQ's count; -1: none
        int outq_step = 0;       // what the count grows by at each look
    } cases[] = {
        {"the device sent everything", false, 3000},
        {"the device never empties", true, ASYNC_CLOSING_WAIT_NONE},
        // CDC-ACM counts whole USB buffers: more than the 16 bytes handed to it.
        {"the device never empties, a purge its driver flushes nothing of (512 bytes counted)",
         true, ASYNC_CLOSING_WAIT_NONE, 512},
        // A write that lands between the purge's two counts: more after than before.
        {"the device never empties, a purge whose count grows from 512 to 1024 meanwhile", true,
         ASYNC_CLOSING_WAIT_NONE, 512, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        const termios before = pty.settings();
        g_adapter.arm(pty);
        struct Disarm {
            ~Disarm() { g_adapter.disarm(); }
        } disarm;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        EXPECT_EQ(g_adapter.settings().closing_wait, ASYNC_CLOSING_WAIT_NONE);
        EXPECT_NE(g_adapter.settings().flags & ASYNC_LOW_LATENCY, 0);
        g_adapter.hold_drains(c.stuck);
        ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
        EXPECT_EQ(port.WaitForWrites(), c.stuck ? SP_ERR_FLUSHFILEBUFFERS : 0);
        if (c.purged_outq >= 0) {
            {
                std::lock_guard<std::mutex> lock(g_adapter.m);
                g_adapter.outq = c.purged_outq;
                g_adapter.outq_step = c.outq_step;
            }
            EXPECT_EQ(port.PurgeWrites(), 0);
        }
        const auto start = Clock::now();
        port.Close();
        // Its own waits come to about 2 s where the device never empties: half a second
        // for the device to drain, the last look's second for the helper's answer, half
        // a second for the helper to end. The bound leaves room for a loaded machine and
        // still tells a bounded close from one that waits out the driver's closing wait
        // (30 s) or never ends.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(same_settings(pty.settings(), before));
        EXPECT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);  // let go of
        flock(pty.slave, LOCK_UN);
        EXPECT_EQ(g_adapter.settings().closing_wait, c.closing_wait_after);
        EXPECT_EQ(g_adapter.settings().flags & ASYNC_LOW_LATENCY, 0);
    }
}

// A drain helper held up past the close (the device never empties) must not drain, or
// hold, the descriptor number the close gave up once it names another terminal.
TEST(CloseOnAnAdapter, AHelperLeftBehindNeverDrainsAnotherTerminal) {
    Pty pty;
    g_adapter.arm(pty);
    struct Disarm {
        ~Disarm() { g_adapter.disarm(); }
    } disarm;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
    g_adapter.hold_drains(true);
    ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
    int held_fd;
    {
        std::lock_guard<std::mutex> lock(g_adapter.m);
        held_fd = g_adapter.drain_fd;
    }
    ASSERT_GE(held_fd, 0);
    port.Close();

    // Another terminal, under the number the helper was given if that is free now.
    Pty other;
    int reused = -1;
    if (fcntl(held_fd, F_GETFD) < 0) reused = dup2(other.slave, held_fd);
    g_adapter.hold_drains(false);
    ASSERT_TRUE(g_adapter.wait_for_a_drain_to_end());
    struct stat master {};
    ASSERT_EQ(fstat(other.master, &master), 0);
    {
        std::lock_guard<std::mutex> lock(g_adapter.m);
        EXPECT_NE(g_adapter.drained, device_of(other)) << "drained another terminal";
        EXPECT_NE(g_adapter.drained, master.st_rdev) << "drained another terminal's master";
        EXPECT_EQ(g_adapter.drained, device_of(pty));
    }
    if (reused >= 0) close(reused);
}

}  // namespace
