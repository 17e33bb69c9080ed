// Running the program against the target simulator, for the end-to-end suites.
#ifndef ZENTRAVA_TESTS_E2E_SUPPORT_H
#define ZENTRAVA_TESTS_E2E_SUPPORT_H

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "run_program.h"

extern const std::string kBanner;

/// The command that runs the program under test with `args`: the program this tree
/// built, or, where ZENTRAVA_PROGRAM is set, its words (split at blanks) before `args`;
/// for instance an emulator and a build of the program for another processor.
std::vector<std::string> program_command(const std::vector<std::string>& args);

/// The simulator, ready: its device path is known. It checks the received image
/// against the sample firmware file, or the --expect given.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args);
    /// Its whole output once it has ended (by itself, or stopped with SIGTERM).
    std::string finish(bool stop = false);
    /// Its whole output once it has ended by itself; if it has not within `grace`, it is
    /// stopped with SIGTERM. A stop sent while it is about to end by itself (its far end
    /// just closed) could be seen first, and would hide the verdict it was coming to.
    std::string finish_within(std::chrono::milliseconds grace);
    /// Its next line of output (with --events: each step as it happens), within `limit`.
    bool next_line(std::string& line, std::chrono::milliseconds limit) {
        return proc_.read_line(line, limit);
    }

    std::string device;
    ProgramResult result{};

  private:
    Process proc_;
};

struct HostRun {
    ProgramResult result;
    double seconds_after_trigger = 0;  ///< from the trigger line (and signal) to the end
};

/// Runs `command` (program and arguments); when a line starting with `trigger`
/// appears, sends `sig` (0: none).
HostRun run_host(const std::vector<std::string>& command, const std::string& trigger = "",
                 int sig = 0);

/// A moment to stop the program at (Ctrl+Z), named by the simulator's --events line
/// that marks it, with the target's answer arriving while the program is stopped.
struct StopCase {
    const char* name;
    std::vector<std::string> simulator;  ///< --events is added
    const char* timeout;                 ///< the program's timeout argument
    const char* event;                   ///< the simulator's line that triggers the stop
};

/// Names the case in test output.
inline void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

/// During the synchronisation and while a record's answer is awaited.
const std::vector<StopCase>& stop_cases();

/// Runs `command`; once `sim` prints a line starting with `event`, stops the program
/// with SIGSTOP and continues it `stopped_for` later, as Ctrl+Z and `fg` do.
ProgramResult run_host_stopped(const std::vector<std::string>& command, Simulator& sim,
                               const std::string& event, std::chrono::milliseconds stopped_for);

/// One upload against a simulator of its own: the program's run, and the simulator's
/// summary and exit code.
struct Upload {
    HostRun run;
    std::string summary;
    int simulator_exit = 0;
};

/// Starts a simulator with `simulator`, runs `command(device)` against it to its end,
/// and ends the simulator (with SIGTERM when `stop_simulator`).
Upload upload_against(const std::vector<std::string>& simulator,
                      const std::function<std::vector<std::string>(const std::string&)>& command,
                      bool stop_simulator = false);

/// Runs `body(i)` for i in [0, n), each on a thread of its own and at most `at_once`
/// at a time; their results, in order.
template <typename Result>
std::vector<Result> in_waves(int n, int at_once, const std::function<Result(int)>& body) {
    static_assert(!std::is_same_v<Result, bool>,
                  "std::vector<bool> packs its elements, and the threads would race on them");
    std::vector<Result> results(static_cast<size_t>(n));
    for (int wave = 0; wave < n; wave += at_once) {
        std::vector<std::thread> threads;
        for (int i = wave; i < n && i < wave + at_once; ++i) {
            threads.emplace_back(
                [&results, &body, i] { results[static_cast<size_t>(i)] = body(i); });
        }
        for (std::thread& t : threads) t.join();
    }
    return results;
}

/// The simulator's summary says that the program gave the device back: its settings
/// restored, its lock and exclusive mark released.
bool gave_the_device_back(const std::string& summary);

/// The whole output of a successful upload of the sample through `device`.
std::string expected_success(const std::string& device);

/// The failure report for `text`.
std::string failure(const std::string& text);

/// How many failure reports `out` holds.
size_t reports(const std::string& out);

bool ends_with(const std::string& text, const std::string& tail);

/// Seconds from the simulator's fault (a hang-up, a stall), as its summary gives the
/// moment, to `end`; -1 if the summary does not say.
double after_fault(const std::string& summary, std::chrono::steady_clock::time_point end);

/// How many records the sample firmware file holds.
int sample_record_count();

/// A firmware file of one record of 65,000 bytes on the wire, written once.
const std::string& big_record_hex();

/// A few lines of boot text at the simulator's --chatter, escaped as it takes them.
std::string boot_text();

#endif
