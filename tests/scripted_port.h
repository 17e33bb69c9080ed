// A serial line in virtual time, for testing the upload: scripted_port.cpp implements
// SerPort (and MilliSleep) over it in place of the platform's port. Every wait and
// sleep moves a virtual clock instead of taking real time, so a whole upload with its
// fixed pauses runs in microseconds and always the same way.
#ifndef ZENTRAVA_TESTS_SCRIPTED_PORT_H
#define ZENTRAVA_TESTS_SCRIPTED_PORT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

/// Bytes the target sends `delay_ms` after it has received what it answers.
struct Delivery {
    long delay_ms;
    Bytes bytes;
};

class ScriptedLine {
  public:
    /// The one line every SerPort in the process talks on.
    static ScriptedLine& get();
    /// Back to time 0, nothing scheduled, nothing recorded.
    void reset();

    // --- what the test states -------------------------------------------------------
    int check_result = 0;  ///< result of SerPort::Check
    int open_result = 0;   ///< result of SerPort::Open
    /// Called with every batch of bytes that reaches the target (as the host writes
    /// it); answers through send().
    std::function<void(const Bytes&)> target;
    long quit_at_ms = -1;        ///< the user interrupts at this virtual time
    long quit_after_reads = -1;  ///< ... or as this many bytes have been read
    /// The line dies at this virtual time (an adapter unplugged): the port's waits,
    /// drains and purges then fail with EIO, once the bytes received before are read.
    long hang_up_at_ms = -1;
    /// The process does not run for `stall_ms` (stopped with Ctrl+Z, or not scheduled on
    /// a busy machine) from the first time it reads the clock at or after `stall_at_ms`:
    /// the clock runs on meanwhile, and the target's bytes arrive.
    long stall_at_ms = -1;
    long stall_ms = 0;

    /// Schedules bytes from the target, `delay_ms` from now.
    void send(long delay_ms, const Bytes& bytes);

    // --- what the test observes -----------------------------------------------------
    long now_ms = 0;
    Bytes received_by_target;           ///< everything the host put on the wire, in order
    std::vector<unsigned> write_sizes;  ///< bytes accepted by each Write
    std::vector<std::string> calls;     ///< the port operations in order, e.g. "Sleep(500)"
    int opens = 0;
    int closes = 0;
    bool is_open = false;

    // --- used by the scripted port ----------------------------------------------------
    Bytes rx;  ///< arrived, not yet read
    long reads = 0;
    std::multimap<long, Bytes> scheduled;
    void advance_to(long t);
    bool hung_up() const { return hang_up_at_ms >= 0 && now_ms >= hang_up_at_ms; }
};

/// What an upload printed, and its failure's message ("" on success).
struct UploadOutput {
    std::string out;
    std::string error;
};

/// Runs `body` with standard output going into the returned text.
std::string capture_stdout(const std::function<void()>& body);

/// One upload on the scripted line, its output captured.
UploadOutput upload_captured(const char* file, int bitrate, int timeout);

#endif
