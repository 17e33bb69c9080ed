// The built program against the target simulator, over the real POSIX port and a
// real terminal device: the paths that only the whole stack shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "pty.h"

namespace {

/// The POSIX program on the sample, through `device`.
std::vector<std::string> host(const std::string& device) {
    return program_command({SAMPLE_HEX, device, "115200", "30"});
}

/// One upload of the sample, as a user would meet it.
struct Outcome {
    const char* name;
    std::vector<std::string> simulator;
    std::string trigger;  ///< a line of the program's after which `sig` is sent
    int sig;
    bool locked;  ///< another program holds the device (its flock)
    int exit_code;
    std::string tail;  ///< how the output ends; "" for the whole output of a success
    std::vector<std::string> summary;  ///< what the simulator's summary must say
    int simulator_exit;                ///< 0: the image arrived whole; 2: it did not; -1: either
};

void PrintTo(const Outcome& c, std::ostream* os) {
    *os << c.name;
}

class Uploads : public ::testing::TestWithParam<Outcome> {};

TEST_P(Uploads, EndAsTheUserExpects) {
    const Outcome& c = GetParam();
    Simulator sim(c.simulator);
    int holder = -1;
    if (c.locked) {
        holder = open(sim.device.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    const HostRun run = run_host(host(sim.device), c.trigger, c.sig);
    if (holder >= 0) close(holder);
    const std::string& out = run.result.out;
    EXPECT_EQ(run.result.exit_code, c.exit_code) << out;
    if (c.tail.empty()) {
        EXPECT_EQ(out, expected_success(sim.device));
    } else if (c.locked) {
        EXPECT_EQ(out, kBanner + c.tail);
    } else {
        EXPECT_TRUE(ends_with(out, c.tail)) << out;
    }
    EXPECT_EQ(reports(out), c.exit_code == 0 ? 0u : 1u) << out;
    if (!c.trigger.empty()) {
        // The program looks at an interrupt between its waits, the longest an answer's
        // 2 s; the rest is room for a loaded machine. The output shows which path
        // ended the run.
        EXPECT_LT(run.seconds_after_trigger, 2.0 + 5.0);
    }
    const std::string summary = sim.finish(c.locked);
    for (const std::string& text : c.summary) {
        EXPECT_NE(summary.find(text), std::string::npos) << text << " in " << summary;
    }
    if (c.simulator_exit >= 0) {
        EXPECT_EQ(sim.result.exit_code, c.simulator_exit) << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Uploads,
                         ::testing::Values(Outcome{"the sample",
                                                   {"--baud", "115200"},
                                                   "",
                                                   0,
                                                   false,
                                                   0,
                                                   "",
                                                   {"image received whole",
                                                    "line settings restored"},
                                                   0},
                                           Outcome{"a rejection and a pause",
                                                   {"--reject", "2:15", "--pause", "3:300"},
                                                   "",
                                                   0,
                                                   false,
                                                   0,
                                                   "Target updated successfully.\n",
                                                   {"rejections 1, pauses 1"},
                                                   0},
                                           Outcome{"a target silent after a record",
                                                   {"--silent", "4"},
                                                   "",
                                                   0,
                                                   false,
                                                   255,
                                                   failure("Target is not responding."),
                                                   {"line settings restored"},
                                                   -1},
                                           Outcome{"a hang-up during a record",
                                                   {"--hangup-at", "record:2"},
                                                   "",
                                                   0,
                                                   false,
                                                   255,
                                                   ": Input/output error\n\n",
                                                   {"hung up"},
                                                   -1},
                                           Outcome{"terminated during the transfer",
                                                   {"--delay", "200"},
                                                   "Transferring... 0% done.",
                                                   SIGTERM,
                                                   false,
                                                   255,
                                                   failure("Terminated by user!"),
                                                   {"line settings restored"},
                                                   2},
                                           Outcome{"the device locked by another program",
                                                   {},
                                                   "",
                                                   0,
                                                   true,
                                                   255,
                                                   failure("Access denied or device in use!"),
                                                   {"records 0, bytes 0"},
                                                   -1}),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

// An interrupt ends the run through the failure path, which gives the line back:
// Ctrl+C, and Ctrl+\ as well.
class InterruptDuringSynchronisation : public ::testing::TestWithParam<int> {};

// The interrupt comes once the target has the wake-up byte: before that, the close's
// flush may drop the byte while the simulator has not yet read it, and the simulator
// then waits for a wake-up instead of judging how the line was given back.
TEST_P(InterruptDuringSynchronisation, EndsThroughTheFailurePath) {
    Simulator sim({"--announce", "", "--events"});
    Process program(host(sim.device));
    std::string line;
    bool woken = false;
    while (!woken && sim.next_line(line, std::chrono::seconds(30)))
        woken = line == "zentrava-target: event wake";
    ASSERT_TRUE(woken);
    const auto fired = std::chrono::steady_clock::now();
    program.signal(GetParam());
    const ProgramResult run = program.wait(std::chrono::seconds(90));
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, kBanner + "Serial device " + sim.device + " opened...\n" +
                           "Syncing with the Brontevalk device...\n" +
                           failure("Terminated by user!"));
    // The program looks at an interrupt between its waits, an attempt's being 2 s; the
    // rest is room for a loaded machine, far below the 30 s after which the attempts
    // would end with an interrupt left unseen.
    EXPECT_LT(std::chrono::duration<double>(run.ended - fired).count(), 2.0 + 5.0);
    const std::string summary = sim.finish();
    EXPECT_NE(summary.find("line settings restored"), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptDuringSynchronisation,
                         ::testing::Values(SIGINT, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Ctrl+Z, then `fg` 3 s later, while the program waits for the target; the target's
// answer arrives meanwhile. The program continues past its deadline, and must find the
// answer waiting rather than report a silent target.
class StoppedAndContinued : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedAndContinued, StillFindsTheAnswer) {
    const StopCase& c = GetParam();
    std::vector<std::string> args = c.simulator;
    args.push_back("--events");
    Simulator sim(args);
    const ProgramResult r =
        run_host_stopped(program_command({SAMPLE_HEX, sim.device, "115200", c.timeout}), sim,
                         c.event, std::chrono::seconds(3));
    EXPECT_EQ(r.out, expected_success(sim.device));
    EXPECT_EQ(r.exit_code, 0);
    const std::string summary = sim.finish();
    EXPECT_NE(summary.find("image received whole"), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedAndContinued, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.index == 0 ? "Synchronisation" : "Answer");
                         });

/// Copies bytes between the far ends of two pseudo-terminals, as a null-modem cable
/// between two adapters would.
class Cable {
  public:
    Cable(int a, int b) : thread_([this, a, b] { run(a, b); }) {}
    ~Cable() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(int a, int b) {
        while (!stop_) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0 && write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The simulator on a real port, as someone with two adapters and a null-modem cable
// would use it: the program on one port, the simulator on the other.
TEST(EndToEnd, TheSimulatorOnAPortAtTheFarEndOfACable) {
    Pty host_port, target_port;
    const termios before = target_port.settings();
    Cable cable(host_port.master, target_port.master);
    Simulator sim(
        {"--device", target_port.name, "--records", std::to_string(sample_record_count())});
    EXPECT_EQ(sim.device, target_port.name);
    const HostRun run = run_host(host(host_port.name));
    // On a port it cannot see the host leave: once the host has failed, it is stopped,
    // so that its summary says what it took and how late it was let run.
    const std::string summary = sim.finish_within(std::chrono::seconds(10));
    EXPECT_EQ(run.result.out, expected_success(host_port.name)) << summary;
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
    EXPECT_NE(summary.find("image received whole"), std::string::npos) << summary;
    // The simulator gave its port back as it found it, and let go of it.
    const termios after = target_port.settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(flock(target_port.slave, LOCK_EX | LOCK_NB), 0);
}

}  // namespace
