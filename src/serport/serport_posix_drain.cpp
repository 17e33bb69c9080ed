// The drain: every way the port learns that the line has sent, and the choice among
// them, in one place.
//
// First the terminal's own queue (TIOCOUTQ) must be empty. Then what stands between it
// and the wire:
// - a pseudo-terminal: nothing;
// - a UART: its transmitter's register, read by the driver when asked;
// - a USB adapter on Linux: only tcdrain asks the adapter itself, and it runs on a
//   helper thread, so that a line that never drains can be given up at a deadline;
// - a device that cannot be asked without holding up the whole port (macOS): the
//   line's own pace. Without flow control a device holds a byte no longer than the
//   bytes before it take to send; the last byte handed over has left the wire once all
//   of them could have, counted from each write. With RTS/CTS the peer may stop the
//   line for as long as it likes, so only the time CTS was seen up counts, from the
//   moment the terminal's queue is empty; a CTS that stays down ends the drain at its
//   deadline with a time-out, never with "sent".
#include "serport_posix_drain.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "serport_os.h"

namespace {

// The most a USB adapter holds in its own transmit buffer (common parts: 128 bytes to
// 4 KiB); it bounds how long a drain may take.
constexpr unsigned kDeviceBufferMax = 4096;
// How often a drain that waits looks whether the line has died meanwhile.
constexpr std::chrono::milliseconds kLineCheck{20};

}  // namespace

void LineDrain::start(int fd, const LineDesc& line) {
    fd_ = fd;
    bitrate_ = line.bitrate;
    frame_bits_ = 1 + line.data_bits + (line.parity != Parity::none ? 1 : 0) + line.stop_bits;
    kind_ = transmitter_kind(fd);
}

Clock::duration LineDrain::byte_time() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(frame_bits_ * 1'000'000'000LL) / bitrate_);
}

void LineDrain::purged(unsigned long unsent) {
    handed_ -= std::min<unsigned long>(handed_, unsent);
    // The next write's wire time starts behind what the device still holds, not behind
    // bytes that will never be sent.
    const Clock::time_point done{Clock::duration(wire_done_.load())};
    wire_done_ = (done - static_cast<long>(unsent) * byte_time()).time_since_epoch().count();
}

void LineDrain::handed(unsigned long n) {
    handed_ += n;
    // Taken once the device has the bytes: their wire time starts no earlier.
    const Clock::time_point now = Clock::now();
    const Clock::time_point done{Clock::duration(wire_done_.load())};
    const Clock::time_point from = std::max(done, now);
    wire_done_ = (from + static_cast<long>(n) * byte_time()).time_since_epoch().count();
}

/// Whether the device has sent all it holds, where that can be known at once.
LineDrain::Transmitter LineDrain::transmitter_state() const {
    switch (kind_) {
        case TransmitterKind::none: return Transmitter::empty;
        case TransmitterKind::adapter: return Transmitter::unknown;
        case TransmitterKind::unaskable: return Transmitter::unaskable;
        case TransmitterKind::uart: break;
    }
    const int empty = uart_transmitter_empty(fd_);
    if (empty >= 0) return empty != 0 ? Transmitter::empty : Transmitter::busy;
    return errno == ENOTTY || errno == EINVAL ? Transmitter::unknown : Transmitter::failed;
}

/// tcdrain on the helper, for a device that can only be asked that way: 0 once it has
/// sent all it holds, else why not. A line that dies meanwhile (the I/O thread has seen
/// it) ends the wait at once with the kernel's reason. A deadline that passed while we
/// were not running still gives the device kLastLook to answer.
int LineDrain::drain_adapter(Clock::time_point deadline) {
    if (!drainer_) drainer_ = std::make_unique<Drainer>();
    int err = 0;
    const unsigned long ticket = drainer_->request(fd_, err);
    if (ticket == 0) return err;
    for (;;) {
        const bool late = Clock::now() >= deadline;
        const auto until =
            late ? Clock::now() + kLastLook : std::min(deadline, Clock::now() + kLineCheck);
        if (const std::optional<int> result = drainer_->wait(ticket, until)) return *result;
        if (failure_ != 0) return failure_;
        if (late) return ETIMEDOUT;
    }
}

/// With RTS/CTS, for a device that cannot be asked, once the terminal's queue is empty:
/// it holds at most what was handed since the last drain, at most a full buffer, and
/// sends that in its wire time with CTS up. Only a stretch between two looks that both
/// saw CTS up counts. 0 then; ETIMEDOUT once the deadline has passed and a look after
/// it still leaves some unsent; the line's failure at once should it die meanwhile, or
/// the reason the modem lines cannot be read, since then nothing can be known.
int LineDrain::wait_while_clear_to_send(Clock::time_point deadline) {
    const auto held = static_cast<long>(std::min<unsigned long>(handed_, kDeviceBufferMax));
    Clock::duration left = held * byte_time();
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return errno;
    bool was_clear = (bits & TIOCM_CTS) != 0;
    for (auto last = Clock::now(); failure_ == 0 && left > Clock::duration::zero();) {
        const bool late = last >= deadline;
        // While CTS is down nothing is sent, however little is left: a look at the
        // line's interval, never back to back until CTS rises or the deadline passes.
        std::this_thread::sleep_for(was_clear ? std::min<Clock::duration>(left, kLineCheck)
                                              : Clock::duration(kLineCheck));
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return errno;
        const bool clear = (bits & TIOCM_CTS) != 0;
        const Clock::time_point now = Clock::now();
        if (was_clear && clear) left -= now - last;
        last = now;
        was_clear = clear;
        if (late && left > Clock::duration::zero()) return ETIMEDOUT;
    }
    return failure_;
}

/// For a device that cannot be asked, once the terminal's queue is empty: until the
/// last byte handed over has left the wire, and never longer than the wire time of a
/// full device buffer, nor of what was handed since the last drain. 0 then, or the
/// line's failure at once should it die meanwhile.
int LineDrain::wait_wire_time() {
    const auto held = static_cast<long>(std::min<unsigned long>(handed_, kDeviceBufferMax));
    const Clock::time_point done{Clock::duration(wire_done_.load())};
    const auto until = std::min(done, Clock::now() + held * byte_time());
    for (auto now = Clock::now(); now < until && failure_ == 0; now = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kLineCheck));
    }
    return failure_;
}

/// The device is asked after the deadline has been noted as passed, so a deadline that
/// ran out while we were not running still gets the device's answer.
int LineDrain::drain_until(Clock::time_point deadline) {
    for (;;) {
        const bool late = Clock::now() >= deadline;
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return SP_ERR_FLUSHFILEBUFFERS;
        if (queued == 0) {
            const Transmitter state = transmitter_state();
            if (state == Transmitter::failed) return SP_ERR_FLUSHFILEBUFFERS;
            if (state == Transmitter::unknown || state == Transmitter::unaskable) {
                const int err = state == Transmitter::unknown ? drain_adapter(deadline)
                                : rts_cts_                    ? wait_while_clear_to_send(deadline)
                                                              : wait_wire_time();
                if (err != 0) {
                    errno = err;
                    return SP_ERR_FLUSHFILEBUFFERS;
                }
            }
            if (state != Transmitter::busy) {
                handed_ = 0;
                return 0;
            }
        }
        if (late) {
            errno = ETIMEDOUT;
            return SP_ERR_FLUSHFILEBUFFERS;
        }
        // At most a byte time or so when only the transmitter's last bytes are left.
        std::this_thread::sleep_for(std::clamp<Clock::duration>(
            queued * byte_time(), std::chrono::microseconds(100), std::chrono::milliseconds(20)));
    }
}

int LineDrain::drain() {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return SP_ERR_FLUSHFILEBUFFERS;
    const unsigned long held =
        static_cast<unsigned long>(queued) + std::min<unsigned long>(handed_, kDeviceBufferMax);
    return drain_until(Clock::now() + 2 * static_cast<long>(held) * byte_time() +
                       std::chrono::milliseconds(500));
}
