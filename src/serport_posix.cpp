// SerPort over termios. The I/O thread sleeps in poll() on the device and on a wake-up
// pipe, so a queued byte goes out and a received byte is taken the moment either is
// possible; device calls never block, so nothing on the line can keep Close() waiting.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "serport.h"
#include "serport_os.h"
#include "serport_ring.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kChunkMax = 256;
// How long the thread sleeps when nothing happens; it is woken for everything that
// matters, so this only bounds how long a missed wake-up could go unnoticed.
constexpr int kIdlePollMs = 500;
// How long WaitForWrites lets the device take no byte at all before it gives up.
constexpr std::chrono::milliseconds kStallLimit{3000};

struct Speed {
    int rate;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {110, B110},       {300, B300},     {600, B600},       {1200, B1200},
    {2400, B2400},     {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
};

#ifdef __linux__

// Linux drivers (USB-serial adapters among them) batch input for up to tens of
// milliseconds unless asked for low latency, which would cost every record a round
// trip's worth of delay.
class LowLatency {
  public:
    void enable(int fd) {
        serial_struct ss{};
        if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return;
        ss.flags |= ASYNC_LOW_LATENCY;
        changed_ = ioctl(fd, TIOCSSERIAL, &ss) == 0;
    }
    void restore(int fd) {
        serial_struct ss{};
        if (!changed_ || ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
        ss.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
        changed_ = false;
    }

  private:
    bool changed_ = false;
};

struct ErrorCounters {
    int brk = 0, parity = 0, frame = 0, overrun = 0, buf_overrun = 0;
};

bool read_error_counters(int fd, ErrorCounters& out) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    out = {ic.brk, ic.parity, ic.frame, ic.overrun, ic.buf_overrun};
    return true;
}

#else

class LowLatency {
  public:
    void enable(int) {}
    void restore(int) {}
};

struct ErrorCounters {
    int brk = 0, parity = 0, frame = 0, overrun = 0, buf_overrun = 0;
};

bool read_error_counters(int, ErrorCounters&) {
    errno = ENOTTY;
    return false;
}

#endif

#ifdef TIOCGEXCL
// Root passes TIOCEXCL, so without this it could take a device another program holds
// exclusively, and would then clear that program's claim on the way out.
bool exclusive_elsewhere(int fd) {
    int excl = 0;
    return ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
}
#else
bool exclusive_elsewhere(int) {
    return false;
}
#endif

/// The device descriptor, held for this process alone from acquire() until the
/// destructor, which also gives the line back the settings it had.
class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        if (fd < 0) return;
        // Pending output would make the close wait for the driver to send it, which
        // never ends on a line that something has stopped.
        tcflush(fd, TCOFLUSH);
        if (settings_saved) tcsetattr(fd, TCSANOW, &saved);
        low_latency.restore(fd);
        // The terminal keeps the flag while any descriptor has it open; left set, it
        // would shut out the next program (or our own Open after Check).
        if (exclusive) ioctl(fd, TIOCNXCL);
        if (locked) flock(fd, LOCK_UN);
        close(fd);
    }

    /// Opens `name` and takes it exclusively. On failure errno tells why; EWOULDBLOCK
    /// or EBUSY when another program holds it.
    bool acquire(const char* name) {
        fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        locked = true;
        if (exclusive_elsewhere(fd)) {
            errno = EBUSY;
            return false;
        }
        exclusive = ioctl(fd, TIOCEXCL) == 0;
        return true;
    }

    int fd = -1;
    bool locked = false;
    bool exclusive = false;
    bool settings_saved = false;
    termios saved{};
    LowLatency low_latency;
};

class Fd {
  public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
};

/// A manual-reset event: stays signalled until reset.
class Event {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = false;
    }
    /// True when signalled within `ms`.
    bool wait_for(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return flag_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

/// A queue with the lock that guards it; count() may be read without the lock.
struct Queue : ByteRing {
    std::mutex lock;
};

std::string cut_name(const char* name) {
    return std::string(name, strnlen(name, 255));
}

int check_verdict(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return SP_CHECK_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK: return SP_CHECK_ACCESS_DENIED;
        default: return SP_CHECK_ACCESS_ERROR;
    }
}

const Speed* find_speed(int rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) return &s;
    }
    return nullptr;
}

/// The control flags for a mode such as "8N1"; false if the mode is not offered.
bool mode_flags(const char* mode, tcflag_t& cflag) {
    cflag = 0;
    switch (mode[0]) {
        case '8': cflag |= CS8; break;
        case '7': cflag |= CS7; break;
        case '6': cflag |= CS6; break;
        default: return false;
    }
    switch (mode[1]) {
        case 'N':
        case 'n': break;
        case 'O':
        case 'o': cflag |= PARENB | PARODD; break;
        case 'E':
        case 'e': cflag |= PARENB; break;
        default: return false;
    }
    switch (mode[2]) {
        case '1': break;
        case '2': cflag |= CSTOPB; break;
        default: return false;
    }
    return true;
}

constexpr tcflag_t kModeMask = CSIZE | PARENB | PARODD | CSTOPB;

/// A raw line at the given speed and mode: every byte passes unchanged both ways, no
/// flow control (the target's 0x11 and 0x13 are answers, not line control), and a
/// read returns at once with what has arrived.
termios raw_line(const termios& from, speed_t speed, tcflag_t mode) {
    termios t = from;
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(kModeMask | CRTSCTS);
    t.c_cflag |= mode | CLOCAL | CREAD;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

/// tcsetattr succeeds when any one setting took; read back what the line really has.
bool settings_took(int fd, const termios& wanted) {
    termios got{};
    if (tcgetattr(fd, &got) != 0) return false;
    if ((got.c_cflag & kModeMask) != (wanted.c_cflag & kModeMask) ||
        cfgetospeed(&got) != cfgetospeed(&wanted) || (got.c_iflag & (IXON | IXOFF)) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int modem_bits(int fd, unsigned long request, int bits) {
    return ioctl(fd, request, &bits);
}

}  // namespace

struct SerPort_OS {
    SerPort_OS() = default;
    SerPort_OS(const SerPort_OS&) = delete;
    SerPort_OS& operator=(const SerPort_OS&) = delete;
    ~SerPort_OS() {
        if (io_thread.joinable()) {
            stop_thread = true;
            wake();
            io_thread.join();
        }
    }

    void wake() {
        const char b = 0;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = write(wake_wr.fd, &b, 1);
    }
    int fd() const { return dev.fd; }
    /// More than a whole chunk of room in the receive queue, so the thread may read.
    bool rx_room() const { return rx.count() < SERPORT_QUEUE_SIZE - io_chunk; }

    Device dev;
    Fd wake_rd, wake_wr;
    termios dcb{};  ///< the working line settings
    Queue tx, rx;
    /// Bumped under tx.lock by every purge, so that a device write the purge overlapped
    /// cannot take bytes queued after it off the queue.
    unsigned tx_generation = 0;
    std::condition_variable tx_drained;  ///< waits under tx.lock
    Event ev_started, ev_rx;
    std::atomic<bool> stop_thread{false};
    std::atomic<bool> thread_ended{false};
    std::atomic<int> end_errno{0};
    unsigned io_chunk = 1;
    int bitrate = 0;
    ErrorCounters counters;
    std::thread io_thread;
};

namespace {

enum class Pump { idle, gone, stop };

void send_some(SerPort_OS& os, std::uint8_t* buf, unsigned& moved, Pump& status) {
    unsigned n;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        n = os.tx.peek(buf, os.io_chunk);
        generation = os.tx_generation;
    }
    if (n == 0) return;
    ssize_t written = write(os.fd(), buf, n);
    if (written < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            os.end_errno = errno;
            status = Pump::gone;
            return;
        }
        written = 0;
    }
    if (written > 0) {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        if (generation == os.tx_generation) os.tx.drop(static_cast<unsigned>(written));
        if (os.tx.count() == 0) os.tx_drained.notify_all();
        moved += static_cast<unsigned>(written);
    }
}

// A read of 0 means "nothing there" with VMIN = VTIME = 0, except right after poll
// said the device was readable: then the other end has hung up.
void receive_some(SerPort_OS& os, std::uint8_t* buf, bool polled_readable, unsigned& moved,
                  Pump& status) {
    if (!os.rx_room()) return;
    ssize_t got = read(os.fd(), buf, os.io_chunk);
    if (got == 0 && polled_readable) {
        os.end_errno = EIO;
        status = Pump::gone;
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            os.end_errno = errno;
            status = Pump::gone;
        }
        return;
    }
    if (got > 0) {
        {
            std::lock_guard<std::mutex> lock(os.rx.lock);
            os.rx.push(buf, static_cast<unsigned>(got));
        }
        os.ev_rx.set();
        moved += static_cast<unsigned>(got);
    }
}

/// Moves bytes both ways until neither direction moves any.
Pump pump(SerPort_OS& os, bool polled_readable) {
    std::uint8_t buf[kChunkMax];
    for (;;) {
        unsigned moved = 0;
        Pump status = Pump::idle;
        send_some(os, buf, moved, status);
        if (status == Pump::idle) receive_some(os, buf, polled_readable, moved, status);
        if (status != Pump::idle) return status;
        if (os.stop_thread) return Pump::stop;
        if (moved == 0) return Pump::idle;
        polled_readable = false;
    }
}

void txrx_thread_run(SerPort_OS& os) {
    os.ev_started.set();
    while (!os.stop_thread) {
        pollfd fds[2] = {{os.fd(), 0, 0}, {os.wake_rd.fd, POLLIN, 0}};
        if (os.rx_room()) fds[0].events |= POLLIN;
        if (os.tx.count() > 0) fds[0].events |= POLLOUT;
        if (poll(fds, 2, kIdlePollMs) < 0) {
            if (errno == EINTR) continue;
            os.end_errno = errno;
            break;
        }
        if (os.stop_thread) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(os.wake_rd.fd, drain, sizeof drain) > 0) {
            }
        }
        const short rev = fds[0].revents;
        if (pump(os, (rev & POLLIN) != 0) != Pump::idle) break;
        // Whatever could still be read has been taken; a hung-up line stays so.
        if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
            if (os.end_errno == 0) os.end_errno = EIO;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(os.tx.lock);
    os.thread_ended = true;
    os.tx_drained.notify_all();
}

bool make_wake_pipe(SerPort_OS& os) {
    int p[2];
    if (pipe(p) != 0) return false;
    os.wake_rd.fd = p[0];
    os.wake_wr.fd = p[1];
    for (int fd : p) {
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return false;
    }
    return true;
}

}  // namespace

void SerPort_OS_Release::operator()(SerPort_OS* os) const {
    delete os;
}

int serport_os_check(const char* name) {
    Device probe;
    if (!probe.acquire(cut_name(name).c_str())) return check_verdict(errno);
    return isatty(probe.fd) ? SP_CHECK_OK : SP_CHECK_NOT_TTY;
}

int serport_os_open(SerPort_OS_Ptr& os, const char* name, int bitrate, const char* mode, int) {
    // Everything is checked before the device is touched.
    tcflag_t mode_cflag = 0;
    const Speed* speed = find_speed(bitrate);
    if (speed == nullptr || !mode_flags(mode, mode_cflag)) return SP_ERR_INVALID_ARG;
    os.reset(new SerPort_OS);
    Device& dev = os->dev;
    if (!dev.acquire(cut_name(name).c_str())) return SP_ERR_CREATEFILE;
    tcflush(dev.fd, TCOFLUSH);
    if (tcgetattr(dev.fd, &dev.saved) != 0) return SP_ERR_GETCOMMSTATE;
    dev.settings_saved = true;
    os->dcb = raw_line(dev.saved, speed->code, mode_cflag);
    if (tcsetattr(dev.fd, TCSANOW, &os->dcb) != 0 || !settings_took(dev.fd, os->dcb)) {
        return SP_ERR_SETCOMMSTATE;
    }
    // Devices without modem lines (a pseudo-terminal) refuse this; that is no failure.
    modem_bits(dev.fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS);
    dev.low_latency.enable(dev.fd);
    read_error_counters(dev.fd, os->counters);
    tcflush(dev.fd, TCIOFLUSH);

    os->bitrate = bitrate;
    os->io_chunk = std::clamp(static_cast<unsigned>(bitrate / 1800), 1u, kChunkMax);
    if (!make_wake_pipe(*os)) return SP_ERR_CREATEEVENT;
    try {
        os->io_thread = std::thread(txrx_thread_run, std::ref(*os));
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return SP_ERR_CREATETHREAD;
    }
    if (!os->ev_started.wait_for(2000)) {
        errno = ETIMEDOUT;
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    return 0;
}

unsigned serport_os_write(SerPort_OS& os, const std::uint8_t* data, unsigned len) {
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        n = os.tx.push(data, len);
    }
    os.wake();
    return n;
}

unsigned serport_os_read(SerPort_OS& os, std::uint8_t* buf, unsigned len) {
    unsigned n;
    bool was_stalled;
    {
        std::lock_guard<std::mutex> lock(os.rx.lock);
        was_stalled = !os.rx_room();
        n = os.rx.pop(buf, len);
    }
    // The thread stopped reading the device for lack of room; now there is some.
    if (was_stalled && n > 0) os.wake();
    return n;
}

unsigned serport_os_pending(SerPort_OS& os) {
    return os.rx.count();
}

int serport_os_wait_reads(SerPort_OS& os, int timeout_ms) {
    // Reset before looking, so that a byte arriving in between still ends the wait.
    os.ev_rx.reset();
    if (os.rx.count() > 0) return static_cast<int>(os.rx.count());
    os.ev_rx.wait_for(timeout_ms);
    os.ev_rx.reset();
    return static_cast<int>(os.rx.count());
}

int serport_os_wait_writes(SerPort_OS& os) {
    {
        // The queue drains as long as the device takes bytes; a device that takes
        // none for kStallLimit (a line stopped for good) ends the wait.
        std::unique_lock<std::mutex> lock(os.tx.lock);
        unsigned last = os.tx.count();
        auto stalled_at = Clock::now() + kStallLimit;
        auto done = [&os] { return os.tx.count() == 0 || os.thread_ended; };
        while (!os.tx_drained.wait_for(lock, std::chrono::milliseconds(100), done)) {
            if (os.tx.count() != last) {
                last = os.tx.count();
                stalled_at = Clock::now() + kStallLimit;
            } else if (Clock::now() >= stalled_at) {
                errno = ETIMEDOUT;
                return SP_ERR_FLUSHFILEBUFFERS;
            }
        }
        if (os.tx.count() > 0) {
            errno = os.end_errno != 0 ? os.end_errno.load() : EIO;
            return SP_ERR_FLUSHFILEBUFFERS;
        }
    }
    // What the driver still holds goes out at the bit rate. tcdrain would wait for good
    // on a line that something has stopped, so watch the driver's queue against a
    // deadline of twice its wire time plus a margin.
    int queued = 0;
    if (ioctl(os.fd(), TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
    const auto byte_time = std::chrono::microseconds(10'000'000 / os.bitrate);
    const auto deadline = Clock::now() + 2 * queued * byte_time + std::chrono::milliseconds(500);
    while (queued > 0) {
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return SP_ERR_FLUSHFILEBUFFERS;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(queued * byte_time, std::chrono::milliseconds(20)));
        if (ioctl(os.fd(), TIOCOUTQ, &queued) != 0) return 0;
    }
    return 0;
}

int serport_os_purge(SerPort_OS& os, bool tx, bool rx) {
    if (tx) {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        os.tx.clear();
        ++os.tx_generation;
        os.tx_drained.notify_all();
    }
    if (tcflush(os.fd(), tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH) != 0) {
        return SP_ERR_PURGECOMM;
    }
    if (rx) {
        {
            std::lock_guard<std::mutex> lock(os.rx.lock);
            os.rx.clear();
        }
        os.wake();  // room again, should the thread have stopped reading
    }
    return 0;
}

int serport_os_modem(SerPort_OS& os, ModemLine line, bool on) {
    const int bits = line == ModemLine::rts ? TIOCM_RTS : TIOCM_DTR;
    return modem_bits(os.fd(), on ? TIOCMBIS : TIOCMBIC, bits) == 0 ? 0 : SP_ERR_ESCAPECOMMFUNCTION;
}

int serport_os_flow(SerPort_OS& os, int mode) {
    os.dcb.c_iflag &= ~(IXON | IXOFF | IXANY);
    os.dcb.c_cflag &= ~CRTSCTS;
    if (mode == FLOW_XONXOFF) os.dcb.c_iflag |= IXON | IXOFF;
    if (mode == FLOW_RTSCTS) os.dcb.c_cflag |= CRTSCTS;
    return tcsetattr(os.fd(), TCSANOW, &os.dcb) == 0 ? 0 : SP_ERR_SETCOMMSTATE;
}

int serport_os_break(SerPort_OS& os) {
    if (ioctl(os.fd(), TIOCSBRK) != 0) return SP_ERR_SETCOMMBREAK;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return ioctl(os.fd(), TIOCCBRK) == 0 ? 0 : SP_ERR_CLEARCOMMBREAK;
}

int serport_os_line_state(SerPort_OS& os) {
    int bits = 0;
    if (ioctl(os.fd(), TIOCMGET, &bits) != 0) return SP_ERR_GETCOMMMODEMSTATUS;
    return ((bits & TIOCM_CTS) ? LINE_CTS : 0) | ((bits & TIOCM_DSR) ? LINE_DSR : 0) |
           ((bits & TIOCM_CD) ? LINE_DCD : 0) | ((bits & TIOCM_RI) ? LINE_RI : 0);
}

int serport_os_com_status(SerPort_OS& os, SerPort_INFO& info) {
    ErrorCounters now;
    if (!read_error_counters(os.fd(), now)) return SP_ERR_CLEARCOMMERROR;
    const ErrorCounters& was = os.counters;
    info.brk = now.brk != was.brk;
    info.parity = now.parity != was.parity;
    info.framing = now.frame != was.frame;
    info.overrun = now.overrun != was.overrun;
    info.rx_overflow = now.buf_overrun != was.buf_overrun;
    info.any_error = info.brk || info.parity || info.framing || info.overrun || info.rx_overflow;
    info.valid = true;
    os.counters = now;
    return 0;
}

void MilliSleep(int ms) {
    if (ms <= 0) return;
    // sleep_until resumes after a signal, so an interrupt never shortens a settle time.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(ms));
}
