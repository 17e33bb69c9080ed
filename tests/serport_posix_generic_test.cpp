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

#include "line_rate_fifo.h"
#include "pty.h"
#include "serport.h"

namespace {

/// A USB device behind a macOS serial driver. The driver sleeps in tcdrain (TIOCDRAIN)
/// holding the port's lock until the device has sent what it holds, and every other
/// call on the port waits for that lock: tcflush, tcsetattr, tcgetattr, every ioctl,
/// and close(). TIOCOUTQ counts only the terminal's own queue, which the driver empties
/// into the device's buffer at once. This device sends nothing it took until released.
struct MacDriver {
    std::atomic<dev_t> device{0};
    std::mutex m;
    std::condition_variable cv;
    int queued = 0;     ///< what TIOCOUTQ reports
    int draining = 0;   ///< threads inside tcdrain
    bool held = false;  ///< the device sends nothing

    void arm(const Pty& pty, int outq) {
        std::lock_guard<std::mutex> lock(m);
        queued = outq;
        held = true;
        device = device_of(pty);
    }
    /// Everything waiting is let go; also when an assertion ends the test early.
    void disarm() {
        device = 0;
        std::lock_guard<std::mutex> lock(m);
        held = false;
        cv.notify_all();
    }
    /// A call on the port: it waits while a drain holds the lock.
    void take_lock(int fd) {
        if (!is_device(fd, device)) return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return draining == 0; });
    }
};
MacDriver g_driver;

/// A terminal that has died as it does on macOS (its pseudo-terminal's master closed, a
/// USB device unplugged): select() reports it readable on every call, read() returns 0
/// without an error, tcgetattr still succeeds, and only a write fails, with `err`.
struct DeadTerminal {
    std::atomic<dev_t> device{0};
    std::atomic<int> err{0};
    std::atomic<int> selects{0};  ///< waits that watched it since it died

    void arm(const Pty& pty, int why) {
        err = why;
        selects = 0;
        device = device_of(pty);
    }
    void disarm() { device = 0; }
    /// The dead terminal's descriptor, if it is among the first `n` of `set`.
    int among(int n, const fd_set* set) const {
        for (int fd = 0; set != nullptr && fd < n; ++fd) {
            if (FD_ISSET(fd, set) && is_device(fd, device)) return fd;
        }
        return -1;
    }
};
DeadTerminal g_dead;

/// A pseudo-terminal dressed as a USB adapter whose queue empties at the line's pace.
struct LineRateAdapter : LineRateFifo {
    std::atomic<dev_t> device{0};

    void arm(const Pty& pty, int bitrate, long fifo_bytes) {
        start(bitrate, fifo_bytes);
        device = device_of(pty);
    }
    void disarm() { device = 0; }
};
LineRateAdapter g_line;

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
    return real(fd, queue);
}

extern "C" int tcsetattr(int fd, int when, const termios* t) {
    static const auto real = real_fn<int (*)(int, int, const termios*)>("tcsetattr");
    g_driver.take_lock(fd);
    return real(fd, when, t);
}

extern "C" int tcgetattr(int fd, termios* t) {
    static const auto real = real_fn<int (*)(int, termios*)>("tcgetattr");
    g_driver.take_lock(fd);
    return real(fd, t);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = real_fn<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && is_device(fd, g_line.device)) {
        *static_cast<int*>(arg) = g_line.queued();
        return 0;
    }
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
    if (written > 0 && is_device(fd, g_line.device)) g_line.handed(written);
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
            // Its own waits are bounded at a second; the rest is room for a loaded machine.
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

/// Hands `n` bytes to the port, however many calls that takes.
void write_all(SerPort& port, unsigned n) {
    const std::string data(n, 'U');
    for (unsigned sent = 0; sent < n;) {
        const unsigned took = static_cast<unsigned>(port.Write(data.data() + sent, n - sent));
        if (took == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sent += took;
    }
}

/// The wire time of `bytes` at `bitrate`, 10 bits a byte.
std::chrono::duration<double> wire_time(unsigned bytes, int bitrate) {
    return std::chrono::duration<double>(bytes * 10.0 / bitrate);
}

// Where the port cannot ask the device, a drain ends when the last byte has left the
// wire: not as soon as the driver's queue is empty (the FIFO still sends), and not the
// wire time of the whole record after that (each record would cost twice its time).
TEST(LineRateAdapter, ADrainEndsWhenTheLastByteHasLeftTheWire) {
    const struct {
        const char* name;
        int bitrate;
        unsigned bytes;
        long fifo;
    } cases[] = {
        {"a CH340 (32-byte FIFO), 4000 bytes at 9600 bit/s", 9600, 4000, 32},
        {"a CH340, a record of 256 bytes at 115200 bit/s", 115200, 256, 32},
        {"an adapter that takes 1000 bytes into its own buffer at once, at 9600 bit/s", 9600, 1000,
         4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        g_line.arm(pty, c.bitrate, c.fifo);
        struct Disarm {
            ~Disarm() { g_line.disarm(); }
        } disarm;
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), c.bitrate, "8N1", 32), 0);
        const auto start = Clock::now();
        write_all(port, c.bytes);
        EXPECT_EQ(port.WaitForWrites(), 0);
        const std::chrono::duration<double> took = Clock::now() - start;
        const auto wire = wire_time(c.bytes, c.bitrate);
        // Less a byte time, for the port's and this clock's rounding of it.
        EXPECT_GE(took.count(), (wire - wire_time(1, c.bitrate)).count());
        // Twice the wire time is seconds beyond this where it is long.
        EXPECT_LT(took.count(), wire.count() + 2.0);
        port.Close();
    }
}

// A line that dies while the port waits out the device's wire time ends the wait at
// once with the system's reason, not seconds later when the wire time is up.
TEST(LineRateAdapter, ALineThatDiesDuringTheWaitEndsItAtOnce) {
    Pty pty;
    g_line.arm(pty, 9600, 4096);  // it takes every byte at once: 4.3 s to send
    struct Disarm {
        ~Disarm() {
            g_line.disarm();
            g_dead.disarm();
        }
    } disarm;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
    write_all(port, 4096);
    Clock::time_point died;
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        died = Clock::now();
        g_dead.arm(pty, ENXIO);
    });
    errno = 0;
    EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
    EXPECT_EQ(errno, ENXIO);
    const auto ended = Clock::now();
    unplug.join();
    EXPECT_LT(std::chrono::duration<double>(ended - died).count(), 2.0) << "seconds after it died";
    g_dead.disarm();
    port.Close();
}

}  // namespace
