// The POSIX port over real pseudo-terminals.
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

#include "pty.h"
#include "serport.h"
#include "serport_e.h"
#include "serport_posix_map.h"
#include "serport_posix_sys.h"
#include "skip.h"

/// "poll" or "select": the wait of the port this program links (port_wait.cpp).
extern const char* const kPortWait;

// Stand-ins in front of the C library's read(), ioctl() and tcdrain(), for the one
// terminal a test arms: they hold the port's threads at the moments that matter, and
// make a pseudo-terminal look like a USB adapter (a serial driver, a buffer of its own).
namespace {

/// Holds whoever reads the armed terminal, before or after the read, until released.
struct ReadHold {
    enum Point { before, after };
    std::atomic<dev_t> device{0};  ///< 0: not armed
    std::atomic<Point> point{after};
    std::mutex m;
    std::condition_variable cv;
    int holds = 0;
    unsigned long releases = 0;  ///< a holder waits for this to move on

    void at(Point here, int fd) {
        if (here != point.load() || !is_device(fd, device.load())) return;
        std::unique_lock<std::mutex> lock(m);
        ++holds;
        const unsigned long mine = releases;
        cv.notify_all();
        cv.wait(lock, [&] { return releases != mine; });
    }
    /// Waits until the armed terminal has been held `n` times.
    bool wait_holds(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holds >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        ++releases;
        cv.notify_all();
    }
    /// Disarmed and released, also when an assertion ends the test early.
    void reset() {
        device = 0;
        release();
        std::lock_guard<std::mutex> lock(m);
        holds = 0;
    }
};
ReadHold g_hold;
/// Holds the I/O thread right after its wait reported input on the armed terminal.
ReadHold g_wait_hold;

/// A pseudo-terminal dressed as a USB adapter: it answers TIOCGSERIAL and keeps what
/// TIOCSSERIAL sets (as a driver would), has modem lines that start low (as on a
/// driver that does not raise them at open), and its tcdrain can be held.
struct FakeAdapter {
    std::atomic<dev_t> device{0};
    std::mutex m;
    std::condition_variable cv;
    serial_struct serial{};
    int modem = 0;  ///< TIOCM_* bits
    int drains = 0;
    int drain_fd = -1;     ///< the descriptor the last tcdrain was given
    int drains_ended = 0;  ///< tcdrains that went on to the device
    dev_t drained = 0;     ///< the device the last of them drained (0: no device)
    bool hold_drain = false;
    bool stop_in_drain = false;  ///< stops the whole process inside the next tcdrain
    pid_t waiter = 0;            ///< the thread that waits for that drain
    /// Counts the arms: a helper a port left behind, released late, is not this test's.
    unsigned long arming = 0;

    void arm(const Pty& pty) {
        std::lock_guard<std::mutex> lock(m);
        serial = serial_struct{};
        serial.closing_wait = 3000;  // the drivers' default: 30 s
        modem = 0;
        drains = drains_ended = 0;
        drain_fd = -1;
        drained = 0;
        hold_drain = stop_in_drain = false;
        ++arming;
        device = device_of(pty);
    }
    void disarm() {
        device = 0;
        std::lock_guard<std::mutex> lock(m);
        hold_drain = false;
        cv.notify_all();
    }
    serial_struct settings() {
        std::lock_guard<std::mutex> lock(m);
        return serial;
    }
    /// DTR and RTS as the port left them.
    int dtr_rts() {
        std::lock_guard<std::mutex> lock(m);
        return modem & (TIOCM_DTR | TIOCM_RTS);
    }
    /// Every tcdrain from now on waits (until disarmed), or not.
    void hold_drains(bool hold) {
        std::lock_guard<std::mutex> lock(m);
        hold_drain = hold;
        cv.notify_all();
    }
    /// The next tcdrain stops the whole process; once it continues, the drain ends only
    /// after thread `waiting` (the one that waits for it) has slept again.
    void stop_in_next_drain(pid_t waiting) {
        std::lock_guard<std::mutex> lock(m);
        stop_in_drain = true;
        waiter = waiting;
    }
    /// Waits (a few seconds at most) until a tcdrain has begun.
    bool wait_for_a_drain() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return drains > 0; });
    }
    /// Waits (a few seconds at most) until a held tcdrain has gone on to the device.
    bool wait_for_a_drain_to_end() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return drains_ended > 0; });
    }
};
// Never destroyed: a drain helper left behind by a port (as designed) may still be
// leaving the stand-in's tcdrain while the process exits.
FakeAdapter& g_adapter = *new FakeAdapter;

/// Waits (10 s at most) while thread `tid` of this process runs, wants to run or is
/// stopped: until it sleeps, or is gone.
void wait_while_running(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream f(path);
        const std::string stat{std::istreambuf_iterator<char>(f), {}};
        const size_t name_end = stat.rfind(')');  // the state follows the name
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) return;
        const char state = stat[name_end + 2];
        if (state != 'R' && state != 'T' && state != 't') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// A terminal that another program has marked exclusive, as macOS's driver tells it:
/// there is no TIOCGEXCL to ask, and TIOCEXCL, which root passes on Linux, answers EBUSY.
std::atomic<dev_t> g_exclusive_elsewhere{0};

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static const ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    g_hold.at(ReadHold::before, fd);
    const ssize_t r = real(fd, buf, n);
    if (r > 0) g_hold.at(ReadHold::after, fd);
    return r;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const bool faked = request == TIOCGSERIAL || request == TIOCSSERIAL || request == TIOCMGET ||
                       request == TIOCMBIS || request == TIOCMBIC;
    if ((request == TIOCGEXCL || request == TIOCEXCL) && is_device(fd, g_exclusive_elsewhere)) {
        errno = request == TIOCGEXCL ? ENOTTY : EBUSY;
        return -1;
    }
    if (faked && is_device(fd, g_adapter.device)) {
        std::lock_guard<std::mutex> lock(g_adapter.m);
        switch (request) {
            case TIOCGSERIAL: *static_cast<serial_struct*>(arg) = g_adapter.serial; break;
            case TIOCSSERIAL: g_adapter.serial = *static_cast<const serial_struct*>(arg); break;
            case TIOCMGET: *static_cast<int*>(arg) = g_adapter.modem; break;
            case TIOCMBIS: g_adapter.modem |= *static_cast<const int*>(arg); break;
            case TIOCMBIC: g_adapter.modem &= ~*static_cast<const int*>(arg); break;
        }
        return 0;
    }
    return real(fd, request, arg);
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    using PollFn = int (*)(pollfd*, nfds_t, int);
    static const PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    const int r = real(fds, n, timeout);
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
        if (fds[i].revents & POLLIN) g_wait_hold.at(ReadHold::after, fds[i].fd);
    }
    return r;
}

extern "C" int select(int n, fd_set* in, fd_set* out, fd_set* err, timeval* limit) {
    using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
    static const SelectFn real = reinterpret_cast<SelectFn>(dlsym(RTLD_NEXT, "select"));
    const int r = real(n, in, out, err, limit);
    for (int fd = 0; r > 0 && in != nullptr && fd < n; ++fd) {
        if (FD_ISSET(fd, in)) g_wait_hold.at(ReadHold::after, fd);
    }
    return r;
}

extern "C" int tcdrain(int fd) {
    using DrainFn = int (*)(int);
    static const DrainFn real = reinterpret_cast<DrainFn>(dlsym(RTLD_NEXT, "tcdrain"));
    const dev_t armed = g_adapter.device.load();
    if (is_device(fd, armed)) {
        std::unique_lock<std::mutex> lock(g_adapter.m);
        const unsigned long arming = g_adapter.arming;
        ++g_adapter.drains;
        g_adapter.drain_fd = fd;
        g_adapter.cv.notify_all();
        if (g_adapter.stop_in_drain) {
            g_adapter.stop_in_drain = false;
            kill(getpid(), SIGSTOP);
            // After the continue, the helper comes second, as a starved thread would: the
            // waiting thread has woken past its deadline and either waits for the device
            // once more or has given up.
            wait_while_running(g_adapter.waiter);
        }
        g_adapter.cv.wait(lock, [] { return !g_adapter.hold_drain; });
        // What the descriptor names now: held past the port's close, it may be another
        // terminal's.
        struct stat st {};
        if (g_adapter.arming == arming) {
            g_adapter.drained = fstat(fd, &st) == 0 ? st.st_rdev : 0;
            ++g_adapter.drains_ended;
            g_adapter.cv.notify_all();
        }
    }
    return real(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Runs `body` in a child process and returns its exit code (or 200 + signal).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

bool drop_root() {
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0;
}

// Reads exactly `n` bytes from `fd` within a few seconds.
std::vector<std::uint8_t> read_exactly(int fd, size_t n) {
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::uint8_t buf[512];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

class TempDir {
  public:
    TempDir() {
        char dir[] = "/tmp/zentrava-port-XXXXXX";
        path = mkdtemp(dir);
    }
    ~TempDir() {
        std::remove((path + "/file").c_str());
        rmdir((path + "/dir").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

TEST(Check, Verdicts) {
    TempDir tmp;
    std::ofstream(tmp.path + "/file") << "x";
    mkdir((tmp.path + "/dir").c_str(), 0755);
    Pty free_pty, locked_pty;
    const int holder = open(locked_pty.name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    const struct {
        const char* name;
        std::string path;
        int verdict;
    } cases[] = {
        {"missing path", tmp.path + "/none", SP_CHECK_NOT_FOUND},
        {"path through a file", tmp.path + "/file/x", SP_CHECK_NOT_FOUND},
        {"regular file", tmp.path + "/file", SP_CHECK_NOT_TTY},
        {"/dev/null", "/dev/null", SP_CHECK_NOT_TTY},
        {"directory", tmp.path + "/dir", SP_CHECK_ACCESS_ERROR},
        {"pseudo-terminal", free_pty.name, SP_CHECK_OK},
        {"pseudo-terminal locked by another program", locked_pty.name, SP_CHECK_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerPort port;
        EXPECT_EQ(port.Check(c.path.c_str()), c.verdict);
        EXPECT_FALSE(port.isOpen());
    }
    close(holder);

    // The probe keeps nothing: no lock, no exclusive flag.
    int excl = 1;
    ASSERT_EQ(ioctl(free_pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(flock(free_pty.slave, LOCK_EX | LOCK_NB), 0);
}

TEST(Open, ArgumentsAndResultingLine) {
    const struct {
        const char* name;
        int bitrate;
        const char* mode;
        int queue;
        int result;
        tcflag_t cflag;  // expected mode bits when accepted
        speed_t speed;
    } cases[] = {
        {"8N1 at 115200", 115200, "8N1", 32, 0, CS8, B115200},
        {"8N2 at 110", 110, "8n2", 4, 0, CS8 | CSTOPB, B110},
        {"8N1 at 460800", 460800, "8N1", 1024, 0, CS8, B460800},
        // A pseudo-terminal carries 8 bits without parity only; the read-back sees it.
        {"7E2, which the device does not take", 9600, "7e2", 32, SP_ERR_SETCOMMSTATE, 0, 0},
        {"6O1, which the device does not take", 9600, "6O1", 32, SP_ERR_SETCOMMSTATE, 0, 0},
        {"8N1 at 230400", 230400, "8N1", 32, 0, CS8, B230400},
        {"bit rate not offered", 14400, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"bit rate 0", 0, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"negative bit rate", -9600, "8N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"mode of two characters", 9600, "8N", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"mode of four characters", 9600, "8N1 ", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"five data bits", 9600, "5N1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"unknown parity", 9600, "8X1", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"three stop bits", 9600, "8N3", 32, SP_ERR_INVALID_ARG, 0, 0},
        {"queue 3 KiB", 9600, "8N1", 3, SP_ERR_INVALID_ARG, 0, 0},
        {"queue 1025 KiB", 9600, "8N1", 1025, SP_ERR_INVALID_ARG, 0, 0},
    };
    Pty pty;
    const termios before = pty.settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), c.bitrate, c.mode, c.queue), c.result);
        EXPECT_EQ(port.isOpen(), c.result == 0);
        if (c.result == 0) {
            const termios t = pty.settings();
            EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.cflag);
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        }
        port.Close();
        EXPECT_TRUE(same_settings(pty.settings(), before));
    }
    SerPort port;
    EXPECT_EQ(port.Open(nullptr, 9600, "8N1", 32), SP_ERR_INVALID_ARG);
    EXPECT_EQ(port.Open(pty.name.c_str(), 9600, nullptr, 32), SP_ERR_INVALID_ARG);
}

TEST(Open, FailuresAndSecondOpen) {
    Pty pty;
    SerPort port;
    ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
    EXPECT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), SP_ERR_ALREADY_OPEN);
    EXPECT_EQ(port.Check(pty.name.c_str()), SP_ERR_ALREADY_OPEN);
    EXPECT_TRUE(port.isOpen());

    // While open, the device is ours alone: locked, and marked exclusive. Root passes
    // the mark, so the mark itself is what shows it was taken; Close clears it.
    int excl = 0;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_NE(excl, 0);
    SerPort other;
    EXPECT_EQ(other.Check(pty.name.c_str()), SP_CHECK_ACCESS_DENIED);
    SerPort_E other_e;
    try {
        other_e.Open(pty.name.c_str(), 9600, "8N1", 32);
        ADD_FAILURE() << "opened a device in use";
    } catch (const SerPort_Exception& e) {
        EXPECT_STREQ(e.what(),
                     "Open(): WIN32 CreateFile() failed: Resource temporarily unavailable");
    }
    port.Close();
    port.Close();  // a second Close does nothing
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(other.Check(pty.name.c_str()), SP_CHECK_OK);

    SerPort_E missing;
    try {
        missing.Open("/dev/zentrava-none", 9600, "8N1", 32);
        ADD_FAILURE() << "opened a missing device";
    } catch (const SerPort_Exception& e) {
        EXPECT_STREQ(e.what(), "Open(): WIN32 CreateFile() failed: No such file or directory");
    }
}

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

TEST(Port, EveryOperationOnAClosedPortFails) {
    SerPort port;
    std::uint8_t b = 0;
    SerPort_INFO info{};
    const std::function<int()> ops[] = {
        [&] { return port.Write(&b, 1); },    [&] { return port.Read(&b, 1); },
        [&] { return port.PendingReads(); },  [&] { return port.WaitForReads(10); },
        [&] { return port.WaitForWrites(); }, [&] { return port.PurgeReads(); },
        [&] { return port.PurgeWrites(); },   [&] { return port.PurgeAll(); },
        [&] { return port.SetRTS(); },        [&] { return port.ClearRTS(); },
        [&] { return port.SetDTR(); },        [&] { return port.ClearDTR(); },
        [&] { return port.SetFlowOff(); },    [&] { return port.SetFlowXonXoff(); },
        [&] { return port.SetFlowRtsCts(); }, [&] { return port.SendBreak(); },
        [&] { return port.GetLineState(); },  [&] { return port.GetComStatus(&info); },
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i](), SP_ERR_NOT_OPEN);
    }
}

TEST(PosixMapping, ModemBitsToLineState) {
    const struct {
        int modem_bits;
        int line_state;
    } cases[] = {
        {0, 0},
        {TIOCM_CTS, LINE_CTS},
        {TIOCM_DSR, LINE_DSR},
        {TIOCM_CD, LINE_DCD},
        {TIOCM_RI, LINE_RI},
        {TIOCM_CTS | TIOCM_DSR, LINE_CTS | LINE_DSR},
        {TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI, LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI},
        // Our own outputs and the other inputs are no line state.
        {TIOCM_DTR | TIOCM_RTS | TIOCM_LE | TIOCM_ST | TIOCM_SR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modem_bits);
        EXPECT_EQ(line_state_of(c.modem_bits), c.line_state);
    }
}

// A flag for each counter that moved since the previous reading; counters that did
// not move give no flag, however high they stand.
TEST(PosixMapping, ErrorCountersToComStatus) {
    const ErrorCounters before{3, 5, 7, 11, 13};
    const struct {
        const char* name;
        ErrorCounters now;
        SerPort_INFO info;  // brk, parity, framing, overrun, rx_overflow, any, valid
    } cases[] = {
        {"nothing new", before, {false, false, false, false, false, false, true}},
        {"a break", {4, 5, 7, 11, 13}, {true, false, false, false, false, true, true}},
        {"a parity error", {3, 6, 7, 11, 13}, {false, true, false, false, false, true, true}},
        {"two framing errors", {3, 5, 9, 11, 13}, {false, false, true, false, false, true, true}},
        {"an overrun", {3, 5, 7, 12, 13}, {false, false, false, true, false, true, true}},
        {"the input queue full", {3, 5, 7, 11, 14}, {false, false, false, false, true, true, true}},
        {"all at once", {4, 6, 8, 12, 14}, {true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SerPort_INFO got = com_status_of(before, c.now);
        EXPECT_EQ(std::memcmp(&got, &c.info, sizeof got), 0)
            << got.brk << got.parity << got.framing << got.overrun << got.rx_overflow
            << got.any_error << got.valid;
    }
}

// A rate the system's headers name no code for: where the codes are the rates
// themselves (macOS, the BSDs), it goes to the driver as it is, which takes or refuses
// it; elsewhere there is no code to give.
TEST(PosixMapping, BitRatesToSpeedCodes) {
    // As macOS's termios.h names them: up to 230400, each code the rate itself.
    const SpeedName literal[] = {{9600, 9600}, {115200, 115200}, {230400, 230400}};
    // As a system whose codes are numbers of their own, without 460800.
    const SpeedName coded[] = {{9600, 015}, {115200, 010002}, {230400, 010003}};
    const struct {
        const char* name;
        const SpeedName* named;
        bool codes_are_rates;
        int bitrate;
        bool found;
        speed_t code;
    } cases[] = {
        {"named, codes the rates", literal, true, 115200, true, 115200},
        {"not named, codes the rates", literal, true, 460800, true, 460800},
        {"named, codes of their own", coded, false, 230400, true, 010003},
        {"not named, codes of their own", coded, false, 460800, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        speed_t code = 0;
        EXPECT_EQ(speed_code_of(c.bitrate, c.named, 3, c.codes_are_rates, code), c.found);
        EXPECT_EQ(code, c.code);
    }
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

TEST(Port, UnprivilegedUserAndDeviceModes) {
    if (geteuid() != 0) ZENTRAVA_SKIP_OR_FAIL("needs root to switch to an unprivileged user");
    Pty pty;  // its own descriptor of the device stays open throughout
    ASSERT_EQ(chmod(pty.name.c_str(), 0666), 0);
    const std::string name = pty.name;
    const int open_close = in_child([&] {
        if (!drop_root()) return 1;
        SerPort port;
        if (port.Check(name.c_str()) != SP_CHECK_OK) return 2;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 3;
        port.Close();
        // Nothing left behind that would shut this user out.
        if (port.Check(name.c_str()) != SP_CHECK_OK) return 4;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(open_close, 0);
    ASSERT_EQ(chmod(pty.name.c_str(), 0600), 0);
    const int denied = in_child([&] {
        if (!drop_root()) return 1;
        SerPort port;
        return port.Check(name.c_str()) == SP_CHECK_ACCESS_DENIED ? 0 : 2;
    });
    EXPECT_EQ(denied, 0);
}

TEST(Port, NeverBecomesTheControllingTerminal) {
    Pty pty;
    const std::string name = pty.name;
    const int result = in_child([&] {
        if (setsid() < 0) return 1;
        SerPort port;
        if (port.Open(name.c_str(), 9600, "8N1", 32) != 0) return 2;
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        return tty < 0 && errno == ENXIO ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
}

/// Everything the port receives within a few seconds, until `tail` has arrived.
std::string receive_until(SerPort& port, const std::string& tail) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline &&
           (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail))) {
        if (port.WaitForReads(100) <= 0) continue;
        char buf[256];
        const int n = port.Read(buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

/// The port still moves bytes both ways.
void expect_alive(SerPort& port, Pty& pty) {
    ASSERT_EQ(write(pty.master, "ping", 4), 4);
    const std::string got = receive_until(port, "ping");
    EXPECT_EQ(got.substr(got.size() >= 4 ? got.size() - 4 : 0), "ping") << got;
    ASSERT_EQ(port.Write("pong", 4), 4);
    EXPECT_EQ(port.WaitForWrites(), 0);
    EXPECT_EQ(read_exactly(pty.master, 4), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));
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

// A second zentrava started by mistake must not disturb the upload of the first.
TEST(Probe, LeavesTheHoldersPendingOutputAlone) {
    const struct {
        const char* name;
        bool holder_locks;
        bool holder_exclusive;  // marked exclusive, as macOS's driver tells it
        bool open;              // our Open (refused) and Close instead of Check
        int result;
        int open_errno;
    } cases[] = {
        {"holder with a lock, our probe", true, false, false, SP_CHECK_ACCESS_DENIED, 0},
        {"holder without a lock, our probe", false, false, false, SP_CHECK_OK, 0},
        {"holder with a lock, our refused open", true, false, true, SP_ERR_CREATEFILE, EWOULDBLOCK},
        {"holder exclusive (macOS), our probe", false, true, false, SP_CHECK_ACCESS_DENIED, 0},
        {"holder exclusive (macOS), our refused open", false, true, true, SP_ERR_CREATEFILE, EBUSY},
    };
    std::vector<std::uint8_t> output(8000);
    for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        termios raw = pty.settings();
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
        const int holder = open(pty.name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        if (c.holder_locks) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        ASSERT_EQ(write(holder, output.data(), output.size()), static_cast<ssize_t>(output.size()));
        struct Unmark {
            ~Unmark() { g_exclusive_elsewhere = 0; }
        } unmark;
        if (c.holder_exclusive) g_exclusive_elsewhere = device_of(pty);

        SerPort port;
        if (c.open) {
            errno = 0;
            EXPECT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), c.result);
            EXPECT_EQ(errno, c.open_errno);
            port.Close();
        } else {
            EXPECT_EQ(port.Check(pty.name.c_str()), c.result);
        }
        g_exclusive_elsewhere = 0;
        EXPECT_EQ(read_exactly(pty.master, output.size()), output);
        close(holder);
    }
}

// Whatever an earlier program left on the line, Open sets every field itself, and
// Close gives back exactly what it found.
TEST(Open, StartsFromACleanLineAndCloseGivesItBack) {
    enum Field { in, out, control, local };
    const struct {
        const char* name;
        Field field;
        tcflag_t flags;
    } cases[] = {
        {"CMSPAR", control, CMSPAR},
        {"HUPCL", control, HUPCL},
        {"CRTSCTS", control, CRTSCTS},
        {"IGNPAR", in, IGNPAR},
        {"INPCK", in, INPCK},
        {"PARMRK", in, PARMRK},
        {"ISTRIP", in, ISTRIP},
        {"IUCLC", in, IUCLC},
        {"IGNBRK and BRKINT", in, IGNBRK | BRKINT},
        {"IXON, IXOFF and IXANY", in, IXON | IXOFF | IXANY},
        {"output post-processing", out, OPOST | ONLCR | OLCUC},
        {"canonical input with echo", local, ICANON | ECHO | ECHOE | ISIG | IEXTEN},
        {"XCASE and TOSTOP", local, XCASE | TOSTOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        termios left = pty.settings();
        tcflag_t* fields[] = {&left.c_iflag, &left.c_oflag, &left.c_cflag, &left.c_lflag};
        *fields[c.field] |= c.flags;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &left), 0);
        const termios before = pty.settings();

        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 115200, "8N1", 32), 0);
        const termios t = pty.settings();
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cflag & ~CBAUD, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        port.Close();
        EXPECT_TRUE(same_settings(pty.settings(), before));
    }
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

/// Runs `child` in a process of its own, stops that process once it has said it is
/// ready (a byte on the pipe it is given), lets `while_stopped` act, and continues it
/// `stopped_for` later, as Ctrl+Z and `fg` do. Returns the child's exit code. A child
/// that `stops_itself` is only awaited: stopped from here too, a child slow to get
/// there (a loaded machine) would stop itself after the continue, and for ever.
int stopped_and_continued(const std::function<int(int ready)>& child,
                          const std::function<void()>& while_stopped,
                          std::chrono::milliseconds stopped_for, bool stops_itself = false) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        _exit(child(ready[1]));
    }
    close(ready[1]);
    char b;
    const bool said = read(ready[0], &b, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (said) {
        // The child is in its wait by now, or will be in it after the continue; either
        // way the byte below is there for it.
        if (!stops_itself) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(pid, SIGSTOP);
        }
        if (waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
            while_stopped();
            std::this_thread::sleep_for(stopped_for);
            kill(pid, SIGCONT);
        }
    }
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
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

// Ctrl+C must reach the thread that looks at it: a signal taken by one of the port's
// threads would cut its device call short (tcdrain failing with EINTR) and the user
// would read a port failure instead of "Terminated by user!".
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

// On a USB adapter the driver's closing wait (30 s by default) would hold the last
// close while the adapter keeps output it does not send; the port turns it off while it
// holds the line. It gives it back once the device holds nothing, and Close stays
// bounded when the device never empties (its drain helper stuck inside tcdrain).
TEST(CloseOnAnAdapter, IsBoundedAndGivesTheDriverSettingsBack) {
    const struct {
        const char* name;
        bool stuck;
        int closing_wait_after;  // what the driver holds once the port is closed
    } cases[] = {
        {"the device sent everything", false, 3000},
        {"the device never empties", true, ASYNC_CLOSING_WAIT_NONE},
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
        const auto start = Clock::now();
        port.Close();
        // Its own waits for the device and the helper come to a second; the rest is
        // room for a loaded machine. Unbounded, it would wait here for ever.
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

// select() cannot watch a descriptor at or above FD_SETSIZE: Open says so instead of
// writing past the set. poll() has no such limit. The device gets FD_SETSIZE itself,
// the first number select() cannot watch.
TEST(Open, ADescriptorTheWaitCannotWatch) {
    Pty pty;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < FD_SETSIZE + 64) {
        files.rlim_cur = FD_SETSIZE + 64;
        files.rlim_max = std::max<rlim_t>(files.rlim_max, files.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0) << "needs more open files";
    }
    std::vector<int> filler;
    for (int fd = 0; fd >= 0 && fd < FD_SETSIZE + 8;) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) filler.push_back(fd);
    }
    ASSERT_GE(filler.back(), FD_SETSIZE) << "raise the limit of open files";
    // Free those from the limit on, none below it.
    while (filler.back() >= FD_SETSIZE) {
        close(filler.back());
        filler.pop_back();
    }
    SerPort port;
    errno = 0;
    const int result = port.Open(pty.name.c_str(), 115200, "8N1", 32);
    const int open_errno = errno;
    port.Close();
    for (int fd : filler) close(fd);
    if (std::string(kPortWait) == "select") {
        EXPECT_EQ(result, SP_ERR_CREATEFILE);
        EXPECT_EQ(open_errno, EMFILE);
    } else {
        EXPECT_EQ(std::string(kPortWait), "poll");
        EXPECT_EQ(result, 0);
    }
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
