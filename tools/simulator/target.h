// The target's side of an upload: the wake-up, the announcement, the download command
// and the records, with the faults the options ask for.
#ifndef ZENTRAVA_TARGET_TARGET_H
#define ZENTRAVA_TARGET_TARGET_H

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "line.h"
#include "options.h"

/// One upload, from the target's side.
class Target {
  public:
    /// `stop` is set from a signal handler: the run ends at its next look.
    Target(const Options& o, Line& line, const volatile sig_atomic_t& stop)
        : o_(o), line_(line), stop_(stop) {}

    /// Where the host's opens and closes cannot be seen, the run also ends a second
    /// after the image received equals `wanted`, as it does after --records records.
    void end_once_holding(Bytes wanted) { wanted_ = std::move(wanted); }

    /// Runs until the host lets go of the device, a limit is reached or a fault ends
    /// it. Returns the reason the image is not whole, or "" when it is.
    std::string run();

    /// Counts, timing and efficiency of what was received, on one line.
    void summary(std::FILE* f) const;
    const Bytes& image() const { return image_; }
    bool hung_up() const { return hung_up_; }

  private:
    enum class Phase { wake, download, records };

    /// Acts on one byte from the host; false when the conversation must end.
    bool take(std::uint8_t b, Clock::time_point at);
    /// The talk before the announcement, if any, then the announcement.
    void announce(Clock::time_point at);
    /// One byte of a record; answers the record once it is whole. False when the
    /// conversation must end.
    bool record_byte(std::uint8_t b, Clock::time_point at);
    /// The answer to a whole record, or the fault played instead (--help says which).
    void answer_record(const RecordFault* fault, Clock::time_point at);
    /// Sends an answer of parts separated by "|MS|"; true unless it holds a byte the
    /// host takes for a rejection.
    bool send_scripted(const std::string& text, Clock::time_point at);
    /// Tells whoever runs the simulator, as it happens (--events).
    void event(const std::string& what) const;
    /// Closes the line as asked; the reason says when, on the monotonic clock.
    std::string hang_up(const std::string& when);
    const RecordFault* fault_for(size_t record) const;
    /// Whether the run has what it waits for without seeing the host let go.
    bool limit_reached() const;

    const Options& o_;
    Line& line_;
    const volatile sig_atomic_t& stop_;
    Phase phase_ = Phase::wake;
    bool at_seen_ = false;
    Bytes pending_;
    Bytes image_;
    Bytes wanted_;
    size_t accepted_ = 0;
    int tries_ = 0, rejections_ = 0, pauses_ = 0;
    long transmissions_ = 0;
    size_t wire_bytes_ = 0;
    std::string reason_;
    Clock::time_point first_record_{}, last_answer_{};
    std::vector<Clock::duration> turnarounds_;
    bool hung_up_ = false;
    bool bytes_seen_ = false;  ///< a byte has come from the host
    bool stalled_ = false;
    Clock::time_point done_at_{};
    Clock::time_point settle_from_{}, sync_hangup_{};
};

#endif
