// The transmit side of a USB adapter with a small FIFO (a CH340's holds 32 bytes)
// behind a driver that passes it bytes only as the line sends them: TIOCOUTQ counts
// what has not yet gone into the FIFO, so it reads zero while the FIFO's bytes are still
// to be sent. No flow control: each byte leaves the wire one byte time after the one
// before it, or after its write, whichever is later. Shared by the port tests' stand-in
// and the benchmark's, so that both play the same device.
#ifndef ZENTRAVA_TESTS_LINE_RATE_FIFO_H
#define ZENTRAVA_TESTS_LINE_RATE_FIFO_H

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <mutex>

class LineRateFifo {
  public:
    using Clock = std::chrono::steady_clock;

    /// An empty line of `bitrate` (10 bits a byte) in front of a FIFO of `fifo_bytes`.
    void start(long bitrate, long fifo_bytes) {
        std::lock_guard<std::mutex> lock(m_);
        byte_time_ = std::chrono::nanoseconds(10'000'000'000LL / bitrate);
        fifo_ = fifo_bytes;
        wire_done_ = Clock::now();
    }
    /// `n` bytes written to the terminal.
    void handed(ssize_t n) {
        std::lock_guard<std::mutex> lock(m_);
        wire_done_ = std::max(wire_done_, Clock::now()) + n * byte_time_;
    }
    /// What TIOCOUTQ reads: the bytes not yet in the FIFO.
    int queued() {
        std::lock_guard<std::mutex> lock(m_);
        const auto left = wire_done_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const long on_the_way = (left + byte_time_ - std::chrono::nanoseconds(1)) / byte_time_;
        return static_cast<int>(std::max(0L, on_the_way - fifo_));
    }

  private:
    std::mutex m_;
    std::chrono::nanoseconds byte_time_{1};
    long fifo_ = 0;
    Clock::time_point wire_done_{};  ///< when the last byte handed over has left the wire
};

#endif
