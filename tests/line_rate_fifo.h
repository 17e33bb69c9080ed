// The transmit side of a USB adapter with a small FIFO (a CH340's holds 32 bytes)
// behind a driver that passes it bytes only as the line sends them: TIOCOUTQ counts
// what has not yet gone into the FIFO, so it reads zero while the FIFO's bytes are still
// to be sent. Each byte leaves the wire one frame after the one before it, or after its
// write, whichever is later; while the peer holds CTS down (RTS/CTS flow control)
// nothing leaves. Shared by the port tests' stand-in and the benchmark's, so that both
// play the same device: each program's write() and ioctl() hand the adapter's terminal
// to wrote() and answer().
#ifndef ZENTRAVA_TESTS_LINE_RATE_FIFO_H
#define ZENTRAVA_TESTS_LINE_RATE_FIFO_H

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

class LineRateFifo {
  public:
    using Clock = std::chrono::steady_clock;

    /// An empty line of `bitrate`, `frame_bits` a byte (start, data, parity and stop
    /// bits), in front of a FIFO of `fifo_bytes`, on the terminal `device`; CTS up.
    void start(dev_t device, long bitrate, long fifo_bytes, int frame_bits = 10) {
        {
            std::lock_guard<std::mutex> lock(m_);
            byte_time_ = std::chrono::nanoseconds(frame_bits * 1'000'000'000LL / bitrate);
            fifo_ = fifo_bytes;
            wire_done_ = Clock::now();
            cts_down_ = false;
            up_looks_ = down_looks_ = 0;
            handed_ = 0;
            outq_asked_ = cts_asked_ = 0;
            flushes_ = true;
        }
        device_ = device;
    }
    /// Its terminal no longer plays the adapter.
    void stop() { device_ = 0; }

    /// The peer lets the line send (`up`), or stops it.
    void clear_to_send(bool up) {
        std::lock_guard<std::mutex> lock(m_);
        set_cts(up);
    }
    /// A peer that moves CTS as the driver is asked for it: down just after the
    /// `up_looks`th look that saw it up, and up again just as the `down_looks`th look
    /// after that asks.
    void cts_at_looks(int up_looks, int down_looks) {
        std::lock_guard<std::mutex> lock(m_);
        up_looks_ = up_looks;
        down_looks_ = down_looks;
    }
    /// Its driver's flush throws the queue away (`drops`), or, as several Linux USB
    /// serial drivers that implement no flush of their own, nothing: every byte handed
    /// over still goes out, and TIOCOUTQ counts it as before.
    void flush_drops(bool drops) {
        std::lock_guard<std::mutex> lock(m_);
        flushes_ = drops;
    }
    /// When the last byte handed over leaves the wire, as things stand.
    Clock::time_point wire_done() {
        std::lock_guard<std::mutex> lock(m_);
        return cts_down_ ? wire_done_ + (Clock::now() - down_since_) : wire_done_;
    }
    /// Bytes written to the terminal since start().
    long handed() {
        std::lock_guard<std::mutex> lock(m_);
        return handed_;
    }
    /// How often TIOCOUTQ has been asked since start().
    long outq_asked() {
        std::lock_guard<std::mutex> lock(m_);
        return outq_asked_;
    }
    /// How often the modem lines (CTS) have been asked since start().
    long cts_asked() {
        std::lock_guard<std::mutex> lock(m_);
        return cts_asked_;
    }

    /// After write() on `fd`, which took `written` bytes.
    void wrote(int fd, ssize_t written) {
        if (written <= 0 || !is_it(fd)) return;
        std::lock_guard<std::mutex> lock(m_);
        wire_done_ = std::max(wire_done_, line_now()) + written * byte_time_;
        handed_ += written;
    }
    /// Answers ioctl() on `fd` where the adapter's driver would answer otherwise than
    /// the pseudo-terminal: TIOCOUTQ, and the modem lines' CTS. True when it answered.
    bool answer(int fd, unsigned long request, void* arg) {
        if ((request != TIOCOUTQ && request != TIOCMGET) || !is_it(fd)) return false;
        std::lock_guard<std::mutex> lock(m_);
        if (request == TIOCMGET) {
            ++cts_asked_;
            if (cts_down_ && down_looks_ > 0 && --down_looks_ == 0) set_cts(true);
            *static_cast<int*>(arg) =
                TIOCM_DTR | TIOCM_RTS | TIOCM_DSR | (cts_down_ ? 0 : TIOCM_CTS);
            if (!cts_down_ && up_looks_ > 0 && --up_looks_ == 0) set_cts(false);
            return true;
        }
        ++outq_asked_;
        const auto left = wire_done_ - line_now();
        int queued = 0;
        if (left > Clock::duration::zero()) {
            const long on_the_way = (left + byte_time_ - std::chrono::nanoseconds(1)) / byte_time_;
            queued = static_cast<int>(std::max(0L, on_the_way - fifo_));
        }
        *static_cast<int*>(arg) = queued;
        return true;
    }

    /// After tcflush() on `fd` of `queue`: the driver's queue is gone, never to reach
    /// the wire; what the FIFO holds still goes out. A driver that flushes nothing
    /// keeps it all.
    void flushed(int fd, int queue) {
        if ((queue != TCOFLUSH && queue != TCIOFLUSH) || !is_it(fd)) return;
        std::lock_guard<std::mutex> lock(m_);
        if (!flushes_) return;
        wire_done_ = std::min(wire_done_, line_now() + fifo_ * byte_time_);
    }

  private:
    /// Under m_.
    void set_cts(bool up) {
        const Clock::time_point now = Clock::now();
        if (!up && !cts_down_) {
            cts_down_ = true;
            down_since_ = now;
        } else if (up && cts_down_) {
            cts_down_ = false;
            // What was still to send when the line stopped goes out that much later.
            if (wire_done_ > down_since_) wire_done_ += now - down_since_;
        }
    }
    bool is_it(int fd) const {
        const dev_t device = device_;
        struct stat st {};
        return device != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    }
    /// The line's own clock: it stands still while CTS is down. Under m_.
    Clock::time_point line_now() const { return cts_down_ ? down_since_ : Clock::now(); }

    std::atomic<dev_t> device_{0};
    std::mutex m_;
    std::chrono::nanoseconds byte_time_{1};
    long fifo_ = 0;
    Clock::time_point wire_done_{};  ///< when the last byte handed over has left the wire
    bool cts_down_ = false;
    Clock::time_point down_since_{};
    int up_looks_ = 0, down_looks_ = 0;  ///< cts_at_looks(): looks to go, 0: none
    long handed_ = 0;
    long outq_asked_ = 0;
    long cts_asked_ = 0;
    bool flushes_ = true;
};

#endif
