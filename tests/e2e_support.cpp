/*
 * Runs the uploader as a child process against a simulated target and gathers what both print and
 * how they exit. A Simulator comes first, since its first output line is the device path the
 * uploader's command needs. The uploader then runs to its end through run_host or
 * run_host_stopped, and finish collects the simulator's summary and exit code. The other helpers
 * build expected output and test input, or pick facts out of what was printed.
 */
#include "e2e_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Has to equal display_copyright's output byte for byte; the closing pair of newlines is the
// banner's own line end plus the empty line.
const std::string kBanner = "\nzentrava " ZENTRAVA_VERSION
                            " - serial firmware uploader - (c) 2026 the zentrava developers\n\n";

std::vector<std::string> program_command(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    // An empty variable counts as unset. Quotes have no meaning to the split, so a path containing
    // a blank would become two words.
    if (const char* words = std::getenv("ZENTRAVA_PROGRAM"); words != nullptr && *words != 0) {
        std::istringstream in(words);
        for (std::string word; in >> word;) command.push_back(word);
    } else {
        command.push_back(ZENTRAVA_EXE);
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

namespace {
// A target answers no faster than a real line lets it, so the host's ordering is
// tested as it meets a real device.
std::vector<std::string> simulator_args(std::vector<std::string> args) {
    // A default is added only where the caller left the option out: {"--baud", "9600"} keeps 9600
    // and gains just --idle and --expect.
    if (std::find(args.begin(), args.end(), "--baud") == args.end()) {
        args.insert(args.end(), {"--baud", "115200"});
    }
    if (std::find(args.begin(), args.end(), "--idle") == args.end()) {
        args.insert(args.end(), {"--idle", "20"});
    }
    if (std::find(args.begin(), args.end(), "--expect") == args.end()) {
        args.insert(args.end(), {"--expect", SAMPLE_HEX});
    }
    return args;
}
}  // namespace

Simulator::Simulator(std::vector<std::string> args) : proc_(TARGET_EXE, simulator_args(args)) {
    proc_.read_line(device, seconds(10));
}

std::string Simulator::finish(bool stop) {
    if (stop) proc_.signal(SIGTERM);
    result = proc_.wait(seconds(15));
    return result.out;
}

std::string Simulator::finish_within(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    std::string line;
    // Reads in slices of at most 100 ms so that the deadline is checked again even when the
    // simulator prints nothing. The lines themselves are dropped here.
    while (!proc_.output_ended() && Clock::now() < deadline) {
        proc_.read_line(line, std::chrono::milliseconds(100));
    }
    return finish(!proc_.output_ended());
}

HostRun run_host(const std::vector<std::string>& command, const std::string& trigger, int sig) {
    Process host(command);
    std::string line;
    // The default value means "trigger not seen"; seconds_after_trigger then stays 0.
    Clock::time_point fired{};
    // With no trigger the loop is skipped and the run goes straight to wait. The 30 s limit
    // applies to each line, not to the whole run.
    while (!trigger.empty() && host.read_line(line, seconds(30))) {
        // rfind from position 0 can match only at the start of the line, which makes this a prefix
        // test.
        if (line.rfind(trigger, 0) == 0) {
            fired = Clock::now();
            if (sig != 0) host.signal(sig);
            break;
        }
    }
    HostRun run;
    run.result = host.wait(seconds(90));
    if (fired != Clock::time_point{}) {
        run.seconds_after_trigger = std::chrono::duration<double>(Clock::now() - fired).count();
    }
    return run;
}

const std::vector<StopCase>& stop_cases() {
    // The answer comes 300 ms after the event, and the stop lasts past every deadline
    // the program keeps: its timeout of 2 s is one attempt of 2000 ms, and a record's
    // answer has 2000 ms too.
    static const std::vector<StopCase> cases = {
        {"during the synchronisation",
         {"--announce-delay", "300"},
         "2",
         "zentrava-target: event wake"},
        {"while a record's answer is awaited",
         {"--answer", "2:|300|\\x06"},
         "30",
         "zentrava-target: event record 2"},
    };
    return cases;
}

ProgramResult run_host_stopped(const std::vector<std::string>& command, Simulator& sim,
                               const std::string& event, std::chrono::milliseconds stopped_for) {
    Process host(command);
    std::string line;
    // If the event never comes, the loop ends when no further line arrives, and the program runs
    // on without being stopped.
    while (sim.next_line(line, seconds(30))) {
        if (line.rfind(event, 0) != 0) continue;
        host.signal(SIGSTOP);
        // Only the program is stopped; the simulator keeps running, so an answer delayed by 300 ms
        // lands inside a stop of 3 s.
        std::this_thread::sleep_for(stopped_for);
        host.signal(SIGCONT);
        break;
    }
    return host.wait(seconds(90));
}

Upload upload_against(const std::vector<std::string>& simulator,
                      const std::function<std::vector<std::string>(const std::string&)>& command,
                      bool stop_simulator) {
    Simulator sim(simulator);
    Upload u;
    u.run = run_host(command(sim.device));
    // finish has to come before the exit code is read, because it is what fills sim.result.
    u.summary = sim.finish(stop_simulator);
    u.simulator_exit = sim.result.exit_code;
    return u;
}

bool gave_the_device_back(const std::string& summary) {
    return summary.find("line settings restored") != std::string::npos &&
           summary.find("device released") != std::string::npos;
}

std::string expected_success(const std::string& device) {
    // Written down once, from the file and the rule for progress lines, not computed
    // here with the program's own code.
    std::ifstream in(SAMPLE_OUT);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "@DEVICE@";
    // The sample text must contain the mark: without it find returns npos and replace throws
    // std::out_of_range. Only the first occurrence is replaced.
    out.replace(out.find(mark), mark.size(), device);
    return kBanner + out;
}

// Mirrors report_failure in the program: empty line, heading, text, empty line.
std::string failure(const std::string& text) {
    return "\n*** Failed ***\n" + text + "\n\n";
}

size_t reports(const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("*** Failed ***"); at != std::string::npos;
         at = out.find("*** Failed ***", at + 1)) {
        ++n;
    }
    return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first so that the unsigned subtraction cannot wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

double after_fault(const std::string& summary, Clock::time_point end) {
    const std::string mark = "as asked, at ";
    const size_t at = summary.find(mark);
    if (at == std::string::npos) return -1;
    // atof stops at the first character after the number. The result makes sense only if the
    // simulator reports seconds on the same steady clock: a fault at 100.5 and an end at 102.0
    // give 1.5.
    const double hung_up = std::atof(summary.c_str() + at + mark.size());
    return std::chrono::duration<double>(end.time_since_epoch()).count() - hung_up;
}

std::string boot_text() {
    std::string boot;
    for (int i = 1; i <= 8; ++i) {
        boot += "[    0.0" + std::to_string(i) + "] loader: stage " + std::to_string(i) +
                " of 8 ready, jumping\\r\\n";
    }
    return boot;
}

const std::string& big_record_hex() {
    // Removed when the suite ends, so that runs leave no image behind in /tmp.
    struct File {
        std::string path;
        ~File() { std::remove(path.c_str()); }
    };
    // A function-local static is initialised once even when several threads call this together.
    // The process id in the name keeps simultaneous runs apart, and the stream closes as the
    // lambda returns, before any caller gets the path.
    static const File file{[] {
        const std::string p = "/tmp/zentrava-big-" + std::to_string(getpid()) + ".hex";
        std::ofstream f(p);
        const unsigned length = 64998;
        char pair[3];
        for (unsigned i = 0; i < length + 2; ++i) {
            // The first two bytes hold the length, high byte first: 64998 is 0xFDE6, so the file
            // starts "FDE6". The rest is a repeatable pattern, beginning with 2 * 131 = 262, kept
            // as 06. Together that makes 65,000 bytes, or 130,000 hex digits.
            const unsigned b = i == 0 ? length >> 8 : i == 1 ? length & 0xFF : (i * 131) & 0xFF;
            std::snprintf(pair, sizeof pair, "%02X", b);
            f << pair;
        }
        return p;
    }()};
    return file.path;
}

int sample_record_count() {
    // Written down, not counted with the program's own loader: the sample was made as
    // 36 records (README: make_firmware 36 0 700 2026).
    return 36;
}
