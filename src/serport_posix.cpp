// SerPort over termios. The I/O thread sleeps in poll() on the device and on a wake-up
// pipe, so a queued byte goes out and a received byte is taken the moment either is
// possible; its device calls never block, so nothing on the line can keep Close() waiting.
//
// What the port does to the line, and when:
// - Check and a refused or failed Open leave the line's queues and settings alone: the
//   device may be another program's, in the middle of its own transfer.
// - Open, once it holds the lock, sets every field of the settings itself (nothing an
//   earlier program left survives), raises DTR and RTS, and then empties the queues.
// - Only a port whose Open got that far flushes: in its purges and when it closes.
// - Close gives back exactly the settings Open found.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "serport.h"
#include "serport_os.h"
#include "serport_posix_map.h"
#include "serport_ring.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread sleeps when nothing happens; it is woken for everything that
// matters, so this only bounds how long a missed wake-up could go unnoticed.
constexpr int kIdlePollMs = 500;
// How long WaitForWrites lets the device take no byte at all before it gives up.
constexpr std::chrono::milliseconds kStallLimit{3000};
// The most a USB adapter holds in its own transmit buffer (common parts: 128 bytes to
// 4 KiB); it counts toward how long a drain may take.
constexpr unsigned kDeviceBufferMax = 4096;

// The termios code of each bit rate the line may have.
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

/// What stands between the kernel's output queue and the wire.
enum class TransmitterKind { none, uart, adapter };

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

/// A pseudo-terminal has no transmitter (and no serial driver to answer TIOCGSERIAL).
/// A UART's driver reads the transmitter's own register when asked (TIOCSERGETLSR). A
/// USB adapter's driver answers that from the adapter's last status report, which may
/// be older than our last write: there only tcdrain, which asks the adapter, can tell
/// when its own buffer is empty.
TransmitterKind transmitter_kind(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return TransmitterKind::none;
    struct stat st {};
    if (fstat(fd, &st) != 0) return TransmitterKind::adapter;
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                  std::to_string(minor(st.st_rdev)) + "/device/subsystem";
    char link[PATH_MAX];
    const ssize_t n = readlink(subsystem.c_str(), link, sizeof link - 1);
    if (n <= 0) return TransmitterKind::adapter;
    const std::string name(link, static_cast<size_t>(n));
    const std::string bus = name.substr(name.rfind('/') + 1);
    return bus == "usb-serial" || bus == "usb" ? TransmitterKind::adapter : TransmitterKind::uart;
}

/// A UART's transmitter: 1 when empty, 0 when still sending, -1 (errno set) when the
/// driver cannot say.
int uart_transmitter_empty(int fd) {
    unsigned lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return -1;
    return (lsr & TIOCSER_TEMT) != 0 ? 1 : 0;
}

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

TransmitterKind transmitter_kind(int) {
    return TransmitterKind::adapter;
}

int uart_transmitter_empty(int) {
    errno = ENOTTY;
    return -1;
}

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
        if (settings_changed) tcsetattr(fd, TCSANOW, &saved);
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

    /// Drops output not yet sent; only for the line's owner. Pending output would also
    /// make the last close wait for the driver to send it, which never ends on a line
    /// that something has stopped.
    void discard_output() {
        if (owner) tcflush(fd, TCOFLUSH);
    }

    int fd = -1;
    bool locked = false;
    bool exclusive = false;
    /// Open has configured the line: from here on the port may flush it.
    bool owner = false;
    bool settings_changed = false;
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

/// The control flags for the line's size, parity and stop bits.
tcflag_t mode_flags(const LineDesc& line) {
    tcflag_t cflag = line.data_bits == 8 ? CS8 : line.data_bits == 7 ? CS7 : CS6;
    if (line.parity != Parity::none) cflag |= PARENB;
    if (line.parity == Parity::odd) cflag |= PARODD;
    if (line.stop_bits == 2) cflag |= CSTOPB;
    return cflag;
}

/// The line from scratch: the speed, the mode, the receiver on, the modem lines not
/// watched, and nothing else. Every byte passes unchanged both ways, no flow control
/// (the target's 0x11 and 0x13 are answers, not line control), a read returns at once
/// with what has arrived, and a byte received with a framing or parity error is
/// delivered as received (no INPCK), as the Windows port delivers it.
termios raw_line(const termios& found, speed_t speed, tcflag_t mode) {
    termios t{};
    t.c_line = found.c_line;  // the line discipline is not a setting of ours
    t.c_cflag = mode | CREAD | CLOCAL;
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
    if (got.c_iflag != wanted.c_iflag || got.c_oflag != wanted.c_oflag ||
        got.c_cflag != wanted.c_cflag || got.c_lflag != wanted.c_lflag ||
        std::memcmp(got.c_cc, wanted.c_cc, sizeof got.c_cc) != 0 ||
        cfgetospeed(&got) != cfgetospeed(&wanted) || cfgetispeed(&got) != cfgetispeed(&wanted)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int modem_bits(int fd, unsigned long request, int bits) {
    return ioctl(fd, request, &bits);
}

/// Runs tcdrain on a thread of its own, so that a wait for a line that never drains can
/// be given up at a deadline. Only devices whose transmitter cannot be asked directly
/// (USB adapters, with their own buffers) need it, so it starts on first use.
class Drainer {
  public:
    Drainer() = default;
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    /// A drain in progress ends once the owner has flushed the output, which Close does
    /// first, or once the line hangs up. A driver that still kept tcdrain waiting after
    /// both would keep this waiting too; no driver we know of does.
    ~Drainer() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    /// 0 once the device has sent all it holds; otherwise the errno of the failed
    /// drain, or ETIMEDOUT when `deadline` came first (the drain then goes on).
    int drain(int fd, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&Drainer::run, this, fd);
            } catch (const std::system_error& e) {
                return e.code().value();
            }
        }
        const unsigned long mine = ++requested_;
        cv_.notify_all();
        if (!cv_.wait_until(lock, deadline, [&] { return completed_ >= mine; })) return ETIMEDOUT;
        return result_;
    }

  private:
    void run(int fd) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || requested_ > completed_; });
            if (stop_) return;
            const unsigned long target = requested_;
            lock.unlock();
            const int result = tcdrain(fd) == 0 ? 0 : errno;
            lock.lock();
            result_ = result;
            completed_ = target;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    unsigned long requested_ = 0, completed_ = 0;
    int result_ = 0;
    std::thread thread_;
};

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
        dev.discard_output();
        drainer.reset();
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
    termios settings{};  ///< the working line settings
    Queue tx, rx;
    /// A device write is in flight, the thread's or Write's own; under tx.lock. Only one
    /// at a time, so that the bytes go out in order.
    bool tx_busy = false;
    std::condition_variable tx_drained;  ///< waits under tx.lock
    Event started, rx_ready;
    std::atomic<bool> stop_thread{false};
    std::atomic<bool> thread_ended{false};
    /// Why the line failed (errno), once the thread has ended because of it; 0 otherwise.
    std::atomic<int> failure{0};
    /// Bytes handed to the device since the last complete drain: what may still be in
    /// a transmitter's own buffer.
    std::atomic<unsigned long> handed{0};
    unsigned io_chunk = 1;
    int bitrate = 0;
    TransmitterKind transmitter = TransmitterKind::adapter;
    ErrorCounters counters;
    std::unique_ptr<Drainer> drainer;
    std::thread io_thread;
};

namespace {

/// A device call that failed for any reason but "nothing to do right now" means that
/// the line is gone (EIO after a hang-up, ENXIO or ENODEV once a USB device is away).
bool line_gone(int err) {
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

/// Sends what is queued, at most a chunk. False when the line is gone, with `err` set.
bool send_some(SerPort_OS& os, std::uint8_t* buf, unsigned& moved, int& err) {
    unsigned n;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        if (os.tx_busy) return true;  // the caller is writing; it wakes us after
        n = os.tx.peek(buf, os.io_chunk);
        generation = os.tx.generation();
        os.tx_busy = n > 0;
    }
    if (n == 0) return true;
    const ssize_t written = write(os.fd(), buf, n);
    const int write_errno = errno;
    std::lock_guard<std::mutex> lock(os.tx.lock);
    os.tx_busy = false;
    if (written < 0) {
        err = write_errno;
        return !line_gone(err);
    }
    os.handed += static_cast<unsigned long>(written);
    if (generation == os.tx.generation()) os.tx.drop(static_cast<unsigned>(written));
    if (os.tx.count() == 0) os.tx_drained.notify_all();
    moved += static_cast<unsigned>(written);
    return true;
}

/// Takes what the device has, at most a chunk, while there is room for a whole one.
/// A read of nothing is no hang-up, even right after poll said there was input: our
/// own purge, or another reader of the terminal, may have taken it in between. False
/// when the line is gone, with `err` set.
bool receive_some(SerPort_OS& os, std::uint8_t* buf, unsigned& moved, int& err) {
    if (!os.rx_room()) return true;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(os.rx.lock);
        generation = os.rx.generation();
    }
    const ssize_t got = read(os.fd(), buf, os.io_chunk);
    if (got < 0) {
        err = errno;
        return !line_gone(err);
    }
    if (got == 0) return true;
    bool kept;
    {
        std::lock_guard<std::mutex> lock(os.rx.lock);
        kept = generation == os.rx.generation();
        if (kept) os.rx.push(buf, static_cast<unsigned>(got));
    }
    if (kept) os.rx_ready.set();
    moved += static_cast<unsigned>(got);
    return true;
}

/// Moves bytes both ways until neither direction moves any. False when the line is
/// gone, with `err` set.
bool pump(SerPort_OS& os, int& err) {
    std::uint8_t buf[SERPORT_CHUNK_MAX];
    for (;;) {
        unsigned moved = 0;
        if (!send_some(os, buf, moved, err) || !receive_some(os, buf, moved, err)) return false;
        if (moved == 0 || os.stop_thread) return true;
    }
}

/// Ends only when Close asks, or when the line is really gone: poll reports a hang-up
/// or an error, or a device call fails with anything but "try again".
void txrx_thread_run(SerPort_OS& os) {
    os.started.set();
    int err = 0;
    while (!os.stop_thread) {
        pollfd fds[2] = {{os.fd(), 0, 0}, {os.wake_rd.fd, POLLIN, 0}};
        if (os.rx_room()) fds[0].events |= POLLIN;
        if (os.tx.count() > 0) fds[0].events |= POLLOUT;
        if (poll(fds, 2, kIdlePollMs) < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (os.stop_thread) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(os.wake_rd.fd, drain, sizeof drain) > 0) {
            }
        }
        if (!pump(os, err)) break;
        // Whatever could still be read has been taken; a hung-up line stays so.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            err = EIO;
            break;
        }
    }
    if (!os.stop_thread) os.failure = err != 0 ? err : EIO;
    {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        os.thread_ended = true;
        os.tx_drained.notify_all();
    }
    // A wait for input that can no longer come ends now.
    os.rx_ready.set();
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

/// Waits until the transmit queue is empty: as long as the device takes bytes, and at
/// most kStallLimit without progress.
int wait_for_queue(SerPort_OS& os) {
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
    if (os.failure != 0) {
        errno = os.failure;
        return SP_ERR_FLUSHFILEBUFFERS;
    }
    return 0;
}

enum class Transmitter { empty, busy, unknown, failed };

/// Whether the device has sent all it holds, where that can be known at once.
Transmitter transmitter_state(const SerPort_OS& os) {
    switch (os.transmitter) {
        case TransmitterKind::none: return Transmitter::empty;
        case TransmitterKind::adapter: return Transmitter::unknown;
        case TransmitterKind::uart: break;
    }
    const int empty = uart_transmitter_empty(os.fd());
    if (empty >= 0) return empty != 0 ? Transmitter::empty : Transmitter::busy;
    return errno == ENOTTY || errno == EINVAL ? Transmitter::unknown : Transmitter::failed;
}

/// What FlushFileBuffers is on Windows: waits until the driver and the device have put
/// everything on the wire, bounded by twice the wire time of what they may hold plus a
/// margin. A query that fails is a failure, never "all sent".
int drain_device(SerPort_OS& os) {
    int queued = 0;
    if (ioctl(os.fd(), TIOCOUTQ, &queued) != 0) return SP_ERR_FLUSHFILEBUFFERS;
    const auto byte_time = std::chrono::microseconds(10'000'000 / os.bitrate);
    const unsigned long held =
        static_cast<unsigned long>(queued) + std::min<unsigned long>(os.handed, kDeviceBufferMax);
    const auto deadline =
        Clock::now() + 2 * static_cast<long>(held) * byte_time + std::chrono::milliseconds(500);
    for (;;) {
        if (queued == 0) {
            const Transmitter state = transmitter_state(os);
            if (state == Transmitter::failed) return SP_ERR_FLUSHFILEBUFFERS;
            if (state == Transmitter::unknown) {
                if (!os.drainer) os.drainer = std::make_unique<Drainer>();
                const int err = os.drainer->drain(os.fd(), deadline);
                if (err != 0) {
                    errno = err;
                    return SP_ERR_FLUSHFILEBUFFERS;
                }
            }
            if (state != Transmitter::busy) {
                os.handed = 0;
                return 0;
            }
        }
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return SP_ERR_FLUSHFILEBUFFERS;
        }
        // At most a byte time or so when only the transmitter's last bytes are left.
        std::this_thread::sleep_for(std::clamp<Clock::duration>(
            queued * byte_time, std::chrono::microseconds(100), std::chrono::milliseconds(20)));
        if (ioctl(os.fd(), TIOCOUTQ, &queued) != 0) return SP_ERR_FLUSHFILEBUFFERS;
    }
}

}  // namespace

void SerPort_OS_Release::operator()(SerPort_OS* os) const {
    delete os;
}

int serport_os_check(const char* name) {
    Device probe;
    if (!probe.acquire(cut_name(name).c_str())) return check_verdict(errno);
    if (isatty(probe.fd)) return SP_CHECK_OK;
    // A terminal whose line has just died (EIO) is no "not a terminal".
    return errno == ENOTTY || errno == EINVAL ? SP_CHECK_NOT_TTY : SP_CHECK_ACCESS_ERROR;
}

int serport_os_open(SerPort_OS_Ptr& os, const char* name, int bitrate, const char* mode, int) {
    // Everything is checked before the device is touched.
    const std::optional<LineDesc> line = describe_line(bitrate, mode);
    const Speed* speed = line ? find_speed(line->bitrate) : nullptr;
    if (speed == nullptr) return SP_ERR_INVALID_ARG;
    os.reset(new SerPort_OS);
    Device& dev = os->dev;
    if (!dev.acquire(cut_name(name).c_str())) return SP_ERR_CREATEFILE;
    if (tcgetattr(dev.fd, &dev.saved) != 0) return SP_ERR_GETCOMMSTATE;
    os->settings = raw_line(dev.saved, speed->code, mode_flags(*line));
    // Even a refused tcsetattr may have changed some of the settings.
    dev.settings_changed = true;
    if (tcsetattr(dev.fd, TCSANOW, &os->settings) != 0 || !settings_took(dev.fd, os->settings)) {
        return SP_ERR_SETCOMMSTATE;
    }
    dev.owner = true;
    // Devices without modem lines (a pseudo-terminal) refuse this; that is no failure.
    modem_bits(dev.fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS);
    dev.low_latency.enable(dev.fd);
    os->transmitter = transmitter_kind(dev.fd);
    read_error_counters(dev.fd, os->counters);
    tcflush(dev.fd, TCIOFLUSH);

    os->bitrate = bitrate;
    os->io_chunk = line->io_chunk;
    if (!make_wake_pipe(*os)) return SP_ERR_CREATEEVENT;
    try {
        os->io_thread = std::thread(txrx_thread_run, std::ref(*os));
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return SP_ERR_CREATETHREAD;
    }
    if (!os->started.wait_for(2000)) {
        errno = ETIMEDOUT;
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    return 0;
}

unsigned serport_os_write(SerPort_OS& os, const std::uint8_t* data, unsigned len) {
    unsigned sent = 0, queued;
    {
        std::unique_lock<std::mutex> lock(os.tx.lock);
        if (os.tx.count() == 0 && !os.tx_busy) {
            // Nothing queued and no device write in flight: the first chunk goes to the
            // device from here, which spares the thread's turn between an answer and the
            // next record. The descriptor never blocks, so this never waits on the line.
            os.tx_busy = true;
            lock.unlock();
            const ssize_t n = write(os.fd(), data, std::min(len, os.io_chunk));
            lock.lock();
            os.tx_busy = false;
            // On a failure the bytes are queued: the thread meets the failure itself.
            if (n > 0) {
                sent = static_cast<unsigned>(n);
                os.handed += sent;
            }
        }
        // As much as the queue would have taken: a call never takes more than that.
        queued = os.tx.push(data + sent, std::min(len, SERPORT_QUEUE_SIZE) - sent);
    }
    if (queued > 0 || sent == 0) os.wake();
    return sent + queued;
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

/// What has arrived, if anything; else the line's failure, once the thread has ended
/// for it: no byte can come any more, so a wait for one must not go on.
int received_or_failure(SerPort_OS& os) {
    if (os.rx.count() == 0 && os.failure != 0) {
        errno = os.failure;
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    return static_cast<int>(os.rx.count());
}

int serport_os_wait_reads(SerPort_OS& os, int timeout_ms) {
    // Reset before looking, so that a byte arriving in between still ends the wait; the
    // thread also sets the event when it ends for a failure.
    os.rx_ready.reset();
    const int now = received_or_failure(os);
    if (now != 0) return now;
    os.rx_ready.wait_for(timeout_ms);
    os.rx_ready.reset();
    return received_or_failure(os);
}

int serport_os_wait_writes(SerPort_OS& os) {
    const int result = wait_for_queue(os);
    return result != 0 ? result : drain_device(os);
}

int serport_os_purge(SerPort_OS& os, bool tx, bool rx) {
    if (tx) {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        os.tx.clear();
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
    os.settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    os.settings.c_cflag &= ~CRTSCTS;
    if (mode == FLOW_XONXOFF) os.settings.c_iflag |= IXON | IXOFF;
    if (mode == FLOW_RTSCTS) os.settings.c_cflag |= CRTSCTS;
    return tcsetattr(os.fd(), TCSANOW, &os.settings) == 0 ? 0 : SP_ERR_SETCOMMSTATE;
}

int serport_os_break(SerPort_OS& os) {
    if (ioctl(os.fd(), TIOCSBRK) != 0) return SP_ERR_SETCOMMBREAK;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return ioctl(os.fd(), TIOCCBRK) == 0 ? 0 : SP_ERR_CLEARCOMMBREAK;
}

int line_state_of(int modem_bits) {
    return ((modem_bits & TIOCM_CTS) ? LINE_CTS : 0) | ((modem_bits & TIOCM_DSR) ? LINE_DSR : 0) |
           ((modem_bits & TIOCM_CD) ? LINE_DCD : 0) | ((modem_bits & TIOCM_RI) ? LINE_RI : 0);
}

SerPort_INFO com_status_of(const ErrorCounters& before, const ErrorCounters& now) {
    return line_errors(now.brk != before.brk, now.parity != before.parity,
                       now.frame != before.frame, now.overrun != before.overrun,
                       now.buf_overrun != before.buf_overrun);
}

int serport_os_line_state(SerPort_OS& os) {
    int bits = 0;
    if (ioctl(os.fd(), TIOCMGET, &bits) != 0) return SP_ERR_GETCOMMMODEMSTATUS;
    return line_state_of(bits);
}

/// Windows clears the error flags as it reports them; here the counters of the last
/// call stand in for that.
int serport_os_com_status(SerPort_OS& os, SerPort_INFO& info) {
    ErrorCounters now;
    if (!read_error_counters(os.fd(), now)) return SP_ERR_CLEARCOMMERROR;
    info = com_status_of(os.counters, now);
    os.counters = now;
    return 0;
}

void MilliSleep(int ms) {
    if (ms <= 0) return;
    // sleep_until resumes after a signal, so an interrupt never shortens a settle time.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(ms));
}

long long MilliTime() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}
