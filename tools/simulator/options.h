// The simulator's options: what the target does, and which faults it plays.
#ifndef ZENTRAVA_TARGET_OPTIONS_H
#define ZENTRAVA_TARGET_OPTIONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

/// What the target does to one record instead of a plain ACK; see --help for which
/// wins when several are asked for.
struct RecordFault {
    std::uint8_t reject_byte = 0;
    int reject_times = 0;
    std::optional<std::string> answer;
    long pause_ms = -1;
    bool silent = false;
    long noise = 0;
    bool stall_mid = false;      ///< stop reading halfway through the record
    bool hangup_mid = false;     ///< halfway through the record
    bool hangup_answer = false;  ///< instead of the answer
};

/// Where the target hangs up outside the records (those are per record).
enum class HangUp { never, probe, settle, wake, sync, download };

struct Options {
    std::string link, out, expect;
    std::string device;  ///< a real serial port to play the target on, instead of a pty
    long baud = 0, delay_ms = 0, records = -1, idle_s = 30;
    bool idle_given = false;  ///< --idle was given: it counts before the host's first open too
    std::string announce = "pyr07";
    long announce_split_ms = -1;
    std::string chatter;
    long chatter_noise = 0;
    long announce_delay_ms = 0;
    std::string download_answer = "F";
    long download_delay_ms = 0;
    HangUp hangup = HangUp::never;
    bool events = false;
    /// --judge-line: the bit rate and frame (as "8N1") the target listens at; 0: any.
    long judge_baud = 0;
    std::string judge_frame = "8N1";
    std::map<long, RecordFault> faults;  ///< by record, counted from 1
};

/// The options of the command line; prints the help and exits for --help, prints why
/// and exits with 1 for a bad option.
Options parse_options(int argc, char** argv);

/// TEXT with its C escapes (\r \n \\ \xHH) resolved.
std::string unescape(const std::string& text);

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

#endif
