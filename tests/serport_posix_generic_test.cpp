// The POSIX port as macOS has it (the generic stand-ins, the select() wait), over
// pseudo-terminals dressed as that kernel and its serial drivers behave where Linux
// behaves otherwise. Nothing here runs macOS: each stand-in, in front of the C
// library's calls, plays what a reading of the kernel's and its serial family's
// published sources found.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "generic_standins.h"
#include "pty.h"
#include "serport.h"

MacDriver g_driver;
DeadTerminal g_dead;
LineRateAdapter g_line;

namespace {

template <typename Fn>
Fn real_fn(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcdrain(int fd) {
    static const auto real = real_fn<int (*)(int)>("tcdrain");
    if (is_device(fd, g_driver.device)) {
        std::unique_lock<std::mutex> lock(g_driver.m);
        g_driver.cv.wait(lock, [] { return g_driver.draining == 0; });
        ++g_driver.draining;
        g_driver.cv.wait(lock, [] { return !g_driver.held; });
        --g_driver.draining;
        g_driver.cv.notify_all();
    }
    return real(fd);
}

extern "C" int tcflush(int fd, int queue) {
    static const auto real = real_fn<int (*)(int, int)>("tcflush");
    g_driver.take_lock(fd);
    g_line.flushed(fd, queue);
    return real(fd, queue);
}

extern "C" int tcsetattr(int fd, int when, const termios* t) {
    static const auto real = real_fn<int (*)(int, int, const termios*)>("tcsetattr");
    g_driver.take_lock(fd);
    if (is_device(fd, g_line.device)) g_line.frame = t->c_cflag & LineRateAdapter::kFrameBits;
    return real(fd, when, t);
}

extern "C" int tcgetattr(int fd, termios* t) {
    static const auto real = real_fn<int (*)(int, termios*)>("tcgetattr");
    g_driver.take_lock(fd);
    const int result = real(fd, t);
    if (result == 0 && is_device(fd, g_line.device)) {
        t->c_cflag = (t->c_cflag & ~LineRateAdapter::kFrameBits) | g_line.frame;
    }
    return result;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = real_fn<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const bool no_modem_lines = request == TIOCMGET && !g_line.modem_lines;
    if (!no_modem_lines && g_line.answer(fd, request, arg)) return 0;
    if (is_device(fd, g_driver.device)) {
        g_driver.take_lock(fd);
        if (request == TIOCOUTQ) {
            std::lock_guard<std::mutex> lock(g_driver.m);
            *static_cast<int*>(arg) = g_driver.queued;
            return 0;
        }
    }
    return real(fd, request, arg);
}

extern "C" int close(int fd) {
    static const auto real = real_fn<int (*)(int)>("close");
    g_driver.take_lock(fd);
    return real(fd);
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = real_fn<ssize_t (*)(int, void*, size_t)>("read");
    if (is_device(fd, g_dead.device)) return 0;
    return real(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = real_fn<ssize_t (*)(int, const void*, size_t)>("write");
    if (is_device(fd, g_dead.device)) {
        errno = g_dead.err;
        return -1;
    }
    const ssize_t written = real(fd, buf, n);
    g_line.wrote(fd, written);
    return written;
}

extern "C" int select(int n, fd_set* in, fd_set* out, fd_set* err, timeval* limit) {
    static const auto real = real_fn<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
    const int dead = g_dead.among(n, in);
    if (dead < 0) return real(n, in, out, err, limit);
    ++g_dead.selects;
    timeval at_once{0, 0};
    int ready = real(n, in, out, err, &at_once);
    if (ready >= 0 && !FD_ISSET(dead, in)) {
        FD_SET(dead, in);
        ++ready;
    }
    return ready;
}

namespace {

using Clock = std::chrono::steady_clock;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A board with native USB whose firmware stops reading. No drain may be left running
// under the close, or the close waits for the driver's lock for ever: no report, the
// line left raw and locked, Ctrl+C without effect.
TEST(MacDriverLock, NoDrainIsLeftRunningUnderTheClose) {
    const struct {
        const char* name;
        int outq;    ///< what the terminal's own queue holds throughout
        int result;  ///< WaitForWrites
        int err;
    } cases[] = {
        // Nothing can ask the device without holding the port: the port counts the
        // wire time of what it handed, and the target's silence tells the rest.
        {"the device took everything into its own buffer", 0, 0, 0},
        {"the device takes nothing: the terminal's queue never empties", 200,
         SP_ERR_FLUSHFILEBUFFERS, ETIMEDOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        const termios before = pty.settings();
        g_driver.arm(pty, c.outq);
        struct Disarm {
            ~Disarm() { g_driver.disarm(); }
        } disarm;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
        errno = 0;
        const int result = port.WaitForWrites();
        const int wait_errno = errno;
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(wait_errno, c.err);
        }

        std::mutex m;
        std::condition_variable cv;
        bool closed = false;
        std::thread closer([&] {
            port.Close();
            std::lock_guard<std::mutex> lock(m);
            closed = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            // No drain runs under this close, so it waits for nothing of the device's; the
            // bound is room for a loaded machine, and a close that waits for the driver's
            // lock never ends.
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed; }))
                << "Close waits for a drain that never ends";
        }
        g_driver.disarm();
        closer.join();
        EXPECT_TRUE(same_settings(pty.settings(), before));
        EXPECT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);  // let go of
    }
}

// A dead terminal must end every wait with the system's reason, as a hang-up does on
// Linux, rather than keep the I/O thread spinning on one core while the upload reports
// a silent target.
TEST(DeadTerminal, EndsTheWaitForInputWithTheSystemsReason) {
    const struct {
        const char* name;
        int err;
    } cases[] = {
        {"a pseudo-terminal whose master closed", EIO},
        {"a USB device unplugged", ENXIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        g_dead.arm(pty, c.err);
        struct Disarm {
            ~Disarm() { g_dead.disarm(); }
        } disarm;
        const auto start = Clock::now();
        errno = 0;
        // A long wait, so that ending at once is not mistaken for a wait that ran out:
        // the thread's half-second idle wait and room for a loaded machine, against 20 s.
        EXPECT_EQ(port.WaitForReads(20000), SP_ERR_WAITFORSINGLEOBJECT);
        EXPECT_EQ(errno, c.err);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        // The thread's idle wait may have begun before the line died; from then on, a
        // few rounds.
        EXPECT_LE(g_dead.selects, 20);
        g_dead.disarm();
        port.Close();
    }
}

}  // namespace
