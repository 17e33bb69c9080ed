// SerPort over termios, for every POSIX system. The I/O thread sleeps on the device and
// on a wake-up pipe (serport_posix_sys.h: poll or select), so a queued byte goes out and
// a received byte is taken the moment either is possible; its device calls never block,
// so nothing on the line can keep Close() waiting.
//
// What the port does to the line, and when:
// - Check and a refused or failed Open leave the line's queues and settings alone: the
//   device may be another program's, in the middle of its own transfer.
// - Open, once it holds the lock, sets every field of the settings itself (nothing an
//   earlier program left survives), raises DTR and RTS, and then empties the queues.
// - Only a port whose Open got that far flushes: in its purges and when it closes.
// - Close gives back exactly the settings Open found.
//
// How the port learns that the line has sent what it was given (WaitForWrites, and the
// close on a device that may still hold output) is serport_posix_drain.cpp's.
//
// A wait that ends by its clock looks at the line once more before it reports that
// nothing came: the clock also runs while the process is stopped (Ctrl+Z), the machine
// suspended or the I/O thread not scheduled, and none of that is the target's silence.
#include <fcntl.h>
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
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "serport.h"
#include "serport_os.h"
#include "serport_posix_device.h"
#include "serport_posix_drain.h"
#include "serport_posix_map.h"
#include "serport_posix_sys.h"
#include "serport_ring.h"

namespace {

// How long the thread sleeps when nothing happens; it is woken for everything that
// matters, so this only bounds how long a missed wake-up could go unnoticed.
constexpr int kIdlePollMs = 500;
// How long WaitForWrites lets the device take no byte at all before it gives up.
constexpr std::chrono::milliseconds kStallLimit{3000};
// How many times in a row a terminal may say it has input and give none before the I/O
// thread writes nothing to it to learn whether it is dead.
constexpr unsigned kEmptyRoundsBeforeWriting = 3;
// How long Close gives a device that may still hold output to send it, before it
// decides whether the driver's closing wait can safely be given back. With the drain's
// last look (kLastLook) and the helper's leave (kLeaveAfter) a close over a device that
// never empties takes about two seconds: README and CONTRIBUTING say so.
constexpr std::chrono::milliseconds kCloseDrain{500};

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

int modem_bits(int fd, unsigned long request, int bits) {
    return ioctl(fd, request, &bits);
}

}  // namespace

struct SerPort_OS {
    SerPort_OS() = default;
    SerPort_OS(const SerPort_OS&) = delete;
    SerPort_OS& operator=(const SerPort_OS&) = delete;
    ~SerPort_OS();

    void wake() {
        const char b = 0;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = write(wake_wr.fd, &b, 1);
    }
    int fd() const { return dev.fd; }
    /// More than a whole chunk of room in the receive queue, so the device may be read.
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
    /// What was handed to the device, and how the port learns it has been sent.
    LineDrain drain{failure};
    unsigned io_chunk = 1;
    ErrorCounters counters;
    std::thread io_thread;
};

namespace {

/// A device call that failed for any reason but "nothing to do right now" means that
/// the line is gone (EIO after a hang-up, ENXIO or ENODEV once a USB device is away).
bool line_gone(int err) {
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
}

/// Sends what is queued, at most a chunk. False when the line is gone, with `err` set.
/// The caller may run it too (a last look), since tx_busy keeps one write at a time.
bool send_some(SerPort_OS& os, std::uint8_t* buf, unsigned& moved, int& err) {
    unsigned n;
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(os.tx.lock);
        if (os.tx_busy) return true;  // another write is in flight; it wakes us after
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
    os.drain.handed(static_cast<unsigned long>(written));
    if (generation == os.tx.generation()) os.tx.drop(static_cast<unsigned>(written));
    if (os.tx.count() == 0) os.tx_drained.notify_all();
    moved += static_cast<unsigned>(written);
    return true;
}

/// Takes what the device has, a chunk at a time, while there is room for a whole one,
/// at most `chunks` reads. The reads and the pushes happen under the receive lock, as a
/// purge's flush and clear do, so a purge falls wholly before or wholly after a read:
/// what came before it is dropped, what came after it is kept. The device never blocks
/// (non-blocking descriptor, VMIN = VTIME = 0), so the lock is held only for a copy.
/// A read of nothing is no hang-up: our own purge, or another reader of the terminal,
/// may have taken the input. False when the line is gone, with `err` set.
bool receive_some(SerPort_OS& os, std::uint8_t* buf, unsigned chunks, unsigned& moved, int& err) {
    unsigned got_now = 0;
    {
        std::lock_guard<std::mutex> lock(os.rx.lock);
        for (unsigned i = 0; i < chunks && os.rx_room(); ++i) {
            const ssize_t got = read(os.fd(), buf, os.io_chunk);
            if (got < 0) {
                err = errno;
                if (line_gone(err)) return false;
                break;
            }
            if (got == 0) break;
            os.rx.push(buf, static_cast<unsigned>(got));
            got_now += static_cast<unsigned>(got);
        }
    }
    if (got_now > 0) os.rx_ready.set();
    moved += got_now;
    return true;
}

/// Moves bytes both ways until neither direction moves any. False when the line is
/// gone, with `err` set; `received` counts what came in.
bool pump(SerPort_OS& os, unsigned& received, int& err) {
    std::uint8_t buf[SERPORT_CHUNK_MAX];
    for (;;) {
        unsigned sent = 0, got = 0;
        if (!send_some(os, buf, sent, err) || !receive_some(os, buf, 1, got, err)) return false;
        received += got;
        if (sent + got == 0 || os.stop_thread) return true;
    }
}

/// A terminal said it had input and gave none, `rounds` times in a row. Once is no
/// hang-up (our own purge, or another reader, took the input), but where the wait
/// reports none (select) that is how a dead line shows. Linux's terminals then refuse
/// their settings; macOS's still give them, but refuse a write, even one of no bytes
/// (EIO for a dead terminal, ENXIO for a device that is gone), which a live line
/// accepts and sends nothing for.
bool line_still_there(int fd, unsigned rounds, int& err) {
    termios t{};
    if (tcgetattr(fd, &t) != 0 && errno != EINTR) {
        err = errno;
        return false;
    }
    if (rounds < kEmptyRoundsBeforeWriting || write(fd, "", 0) >= 0 || !line_gone(errno)) {
        return true;
    }
    err = errno;
    return false;
}

/// Ends only when Close asks, or when the line is really gone: the wait reports a
/// hang-up or an error, or a device call fails with anything but "try again".
void txrx_thread_run(SerPort_OS& os) {
    os.started.set();
    int err = 0;
    unsigned empty_rounds = 0;  // input reported, none given, in a row
    while (!os.stop_thread) {
        Readiness seen;
        if (!wait_ready(os.fd(), os.rx_room(), os.tx.count() > 0, os.wake_rd.fd, kIdlePollMs,
                        seen)) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (os.stop_thread) break;
        if (seen.woken) {
            char drain[64];
            while (read(os.wake_rd.fd, drain, sizeof drain) > 0) {
            }
        }
        unsigned received = 0;
        if (!pump(os, received, err)) break;
        // Whatever could still be read has been taken; a hung-up line stays so.
        if (seen.gone) {
            err = EIO;
            break;
        }
        empty_rounds = seen.input && received == 0 ? empty_rounds + 1 : 0;
        if (empty_rounds > 0 && !line_still_there(os.fd(), empty_rounds, err)) break;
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
    if (!can_watch(p[0])) {
        errno = EMFILE;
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
            continue;
        }
        if (Clock::now() < stalled_at) continue;
        // The limit ran out by our clock; the device is offered a chunk once more before
        // it is called stuck.
        lock.unlock();
        std::uint8_t buf[SERPORT_CHUNK_MAX];
        unsigned moved = 0;
        int err = ETIMEDOUT;
        const bool alive = send_some(os, buf, moved, err);
        lock.lock();
        if (moved > 0 || os.tx.count() != last) {
            last = os.tx.count();
            stalled_at = Clock::now() + kStallLimit;
            continue;
        }
        errno = alive ? ETIMEDOUT : err;
        return SP_ERR_FLUSHFILEBUFFERS;
    }
    if (os.failure != 0) {
        errno = os.failure;
        return SP_ERR_FLUSHFILEBUFFERS;
    }
    return 0;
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

}  // namespace

SerPort_OS::~SerPort_OS() {
    if (io_thread.joinable()) {
        stop_thread = true;
        wake();
        io_thread.join();
    }
    dev.discard_output();
    // With the driver's closing wait turned off, the close cannot hang; it is given back
    // only once the device holds nothing, or the close would wait for that instead.
    dev.output_empty = drain.holds_nothing();
    if (!dev.output_empty && dev.owner && dev.tweaks.closing_wait && failure == 0) {
        dev.output_empty = drain.drain_until(Clock::now() + kCloseDrain) == 0;
    }
    drain.stop_helper();
}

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
    speed_t speed{};
    if (!line || !speed_code(line->bitrate, speed)) return SP_ERR_INVALID_ARG;
    os.reset(new SerPort_OS);
    Device& dev = os->dev;
    if (!dev.acquire(cut_name(name).c_str())) return SP_ERR_CREATEFILE;
    if (!can_watch(dev.fd)) {
        errno = EMFILE;
        return SP_ERR_CREATEFILE;
    }
    if (tcgetattr(dev.fd, &dev.saved) != 0) return SP_ERR_GETCOMMSTATE;
    os->settings = raw_line(dev.saved, speed, *line);
    // Even a refused tcsetattr may have changed some of the settings.
    dev.settings_changed = true;
    if (tcsetattr(dev.fd, TCSANOW, &os->settings) != 0 || !settings_took(dev.fd, os->settings)) {
        return SP_ERR_SETCOMMSTATE;
    }
    dev.owner = true;
    // Devices without modem lines (a pseudo-terminal) refuse this; that is no failure.
    modem_bits(dev.fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS);
    driver_tweaks_apply(dev.fd, dev.tweaks);
    os->drain.start(dev.fd, *line);
    read_error_counters(dev.fd, os->counters);
    tcflush(dev.fd, TCIOFLUSH);

    os->io_chunk = line->io_chunk;
    if (!make_wake_pipe(*os)) return SP_ERR_CREATEEVENT;
    try {
        SerPort_OS& o = *os;
        os->io_thread = start_quiet_thread("zentrava-io", [&o] { txrx_thread_run(o); });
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
                os.drain.handed(sent);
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

int serport_os_wait_reads(SerPort_OS& os, int timeout_ms) {
    // Reset before looking, so that a byte arriving in between still ends the wait; the
    // thread also sets the event when it ends for a failure.
    os.rx_ready.reset();
    const int now = received_or_failure(os);
    if (now != 0) return now;
    if (!os.rx_ready.wait_for(timeout_ms) && os.failure == 0) {
        // The time is up by our clock: take what the device holds ourselves, under the
        // lock the thread reads under, before calling it silence.
        std::uint8_t buf[SERPORT_CHUNK_MAX];
        unsigned got = 0;
        int err = 0;
        receive_some(os, buf, SERPORT_QUEUE_SIZE, got, err);
    }
    os.rx_ready.reset();
    return received_or_failure(os);
}

int serport_os_wait_writes(SerPort_OS& os) {
    const int result = wait_for_queue(os);
    return result != 0 ? result : os.drain.drain();
}

int serport_os_purge(SerPort_OS& os, bool tx, bool rx) {
    // Only what the flush really threw away never reaches the wire: the terminal's queue
    // counted before it, less what is counted after it. Several USB serial drivers flush
    // nothing of their own buffer, and CDC-ACM counts whole USB buffers, so the count
    // before alone would take back bytes the device still sends. Under the transmit
    // lock throughout, so that none of the port's writes begins between the counts; one
    // already under way can only make the difference smaller, and the drain longer.
    std::unique_lock<std::mutex> tx_lock(os.tx.lock, std::defer_lock);
    int before = 0;
    if (tx) {
        tx_lock.lock();
        os.tx.clear();
        os.tx_drained.notify_all();
        if (ioctl(os.fd(), TIOCOUTQ, &before) != 0 || before < 0) before = 0;
    }
    if (!rx) {
        if (tcflush(os.fd(), TCOFLUSH) != 0) return SP_ERR_PURGECOMM;
    } else {
        // Under the receive lock: no read of the thread's falls between the flush and
        // the clear, where it would be lost with what came before the purge.
        std::lock_guard<std::mutex> lock(os.rx.lock);
        if (tcflush(os.fd(), tx ? TCIOFLUSH : TCIFLUSH) != 0) return SP_ERR_PURGECOMM;
        os.rx.clear();
    }
    if (tx) {
        int after = before;
        if (ioctl(os.fd(), TIOCOUTQ, &after) != 0 || after < 0) after = before;
        os.drain.purged(static_cast<unsigned long>(std::max(before - after, 0)));
    }
    if (rx) os.wake();  // room again, should the thread have stopped reading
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
    if (tcsetattr(os.fd(), TCSANOW, &os.settings) != 0) return SP_ERR_SETCOMMSTATE;
    os.drain.flow_rts_cts(mode == FLOW_RTSCTS);
    return 0;
}

int serport_os_break(SerPort_OS& os) {
    if (ioctl(os.fd(), TIOCSBRK) != 0) return SP_ERR_SETCOMMBREAK;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return ioctl(os.fd(), TIOCCBRK) == 0 ? 0 : SP_ERR_CLEARCOMMBREAK;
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
