// How the POSIX port learns that the line has sent what it was given: the terminal's
// queue, then the transmitter as the device lets it be asked (its register, tcdrain on
// the helper, or, where it cannot be asked, the line's own pace). Only the POSIX port's
// sources include this.
#ifndef ZENTRAVA_SERPORT_POSIX_DRAIN_H
#define ZENTRAVA_SERPORT_POSIX_DRAIN_H

#include <atomic>
#include <memory>

#include "serport_posix_device.h"
#include "serport_posix_sys.h"

class LineDrain {
  public:
    /// `failure`: the line's errno once the I/O thread has ended for it, else 0; any
    /// wait here ends as soon as it is set.
    explicit LineDrain(const std::atomic<int>& failure) : failure_(failure) {}

    /// The device `fd`, opened for `line`; learns how its transmitter may be asked.
    void start(int fd, const LineDesc& line);
    /// RTS/CTS flow control is on (or off) from now: the device sends only while the
    /// peer lets it, so the line's pace alone no longer tells when it has sent.
    void flow_rts_cts(bool on) { rts_cts_ = on; }
    /// A purge's flush threw away `unsent` bytes (the terminal's queue as counted before
    /// it, less after it), which will never reach the wire; what the device had already
    /// taken, or its driver did not flush, may still go out, and is still waited for.
    /// Under the transmit lock, as handed() is.
    void purged(unsigned long unsent);
    /// `n` bytes were just handed to the device. One writer at a time (the port's
    /// transmit lock), while a drain may read what this keeps.
    void handed(unsigned long n);
    /// Nothing handed since the last complete drain.
    bool holds_nothing() const { return handed_ == 0; }

    /// What FlushFileBuffers is on Windows: 0 once the driver and the device have put
    /// everything on the wire; else an SP_ERR_ code, with errno set. Bounded by twice
    /// the wire time of what they may hold plus half a second, and the last look
    /// (kLastLook) a late answer is given past that. A failed query is a failure, never
    /// "all sent"; so is a CTS that never lets the device send.
    int drain();
    /// The same, until `deadline`. A deadline that ran out while we were not running
    /// still gets the device's answer.
    int drain_until(Clock::time_point deadline);
    /// Stops the drain helper, if one was started.
    void stop_helper() { drainer_.reset(); }

  private:
    enum class Transmitter { empty, busy, unknown, unaskable, failed };
    Transmitter transmitter_state() const;
    int drain_adapter(Clock::time_point deadline);
    int wait_wire_time();
    int wait_while_clear_to_send(Clock::time_point deadline);
    Clock::duration byte_time() const;

    const std::atomic<int>& failure_;
    int fd_ = -1;
    int bitrate_ = 0;
    /// Bits a byte takes on the wire: start, data, parity and stop bits.
    int frame_bits_ = 10;
    std::atomic<bool> rts_cts_{false};
    TransmitterKind kind_ = TransmitterKind::adapter;
    /// Bytes handed to the device since the last complete drain: what may still be in
    /// a transmitter's own buffer.
    std::atomic<unsigned long> handed_{0};
    /// When the last byte handed over leaves the wire, at the line's rate (the clock's
    /// ticks since its epoch).
    std::atomic<Clock::rep> wire_done_{0};
    std::unique_ptr<Drainer> drainer_;
};

#endif
