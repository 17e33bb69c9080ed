// Load, end to end: many runs of the built program against simulators at once, each
// ending as it would alone. CTest runs these one at a time (a resource lock), beside
// the lighter suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::string> host(const std::string& device, const std::string& timeout = "30") {
    return program_command({SAMPLE_HEX, device, "115200", timeout});
}

TEST(Load, EightUploadsAtOnce) {
    constexpr int kUploads = 8;
    const auto runs = in_waves<Upload>(kUploads, kUploads, [](int) {
        return upload_against({}, [](const std::string& d) { return host(d); });
    });
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].run.result.exit_code, 0) << runs[i].run.result.out;
        EXPECT_EQ(runs[i].simulator_exit, 0) << runs[i].summary;
        EXPECT_NE(runs[i].summary.find("image received whole"), std::string::npos)
            << runs[i].summary;
    }
}

struct InterruptRun {
    int sig;
    double at;               // seconds after the program said it opened the device
    double settle_left = 0;  // of the fixed 5 s settle, when the signal came
    double ended_after = 0;  // seconds from the signal to the end
    ProgramResult result{};
    std::string summary;
};

// An interrupt at any moment from the open on: the run ends through its own path,
// promptly (unless inside one of the fixed pauses, which are not cut short), with at
// most one report.
TEST(Load, InterruptAtRandomMoments) {
    constexpr int kRuns = 16;
    std::mt19937 random(20261215);  // fixed, so that a failure can be run again
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::vector<InterruptRun> runs(kRuns);
    for (InterruptRun& r : runs) {
        r.sig = signals[random() % std::size(signals)];
        // Counted from the device's open, which comes after the handler is in place:
        // before that, a signal ends the program the default way, and a loaded machine
        // (a sanitizer tree beside two others) may take more than a second to get there.
        r.at = std::uniform_real_distribution<double>(0.0, 8.9)(random);
    }
    in_waves<int>(kRuns, 8, [&](int i) {
        InterruptRun& r = runs[i];
        Simulator sim({"--delay", "40"});
        Process p(program_command({SAMPLE_HEX, sim.device, "115200", "30"}));
        bool opened = false;
        std::string line;
        while (!opened && p.read_line(line, seconds(30))) {
            opened = line.rfind("Serial device", 0) == 0;
        }
        const auto start = Clock::now();
        while (since(start) < r.at &&
               p.read_line(line, std::chrono::milliseconds(
                                     static_cast<int>((r.at - since(start)) * 1000) + 1))) {
        }
        const auto fired = Clock::now();
        p.signal(r.sig);
        r.result = p.wait(seconds(30));
        r.ended_after = since(fired);
        // The settle began before its line was read: at most this much of it is left.
        r.settle_left = opened ? std::max(0.0, 5.0 - r.at) : 5.0;
        r.summary = sim.finish(true);
        return 0;
    });
    for (const InterruptRun& r : runs) {
        SCOPED_TRACE("signal " + std::to_string(r.sig) + " " + std::to_string(r.at) +
                     " s after the open");
        const std::string& out = r.result.out;
        if (r.result.exit_code == 0) {
            EXPECT_TRUE(ends_with(out, "Target updated successfully.\n")) << out;
            EXPECT_EQ(reports(out), 0u);
        } else {
            EXPECT_EQ(r.result.exit_code, 255);
            EXPECT_TRUE(ends_with(out, failure("Terminated by user!"))) << out;
            EXPECT_EQ(reports(out), 1u);
        }
        // 2 s for an attempt or an answer to end, 1.25 s of pauses after synchronising;
        // the rest is room for a loaded machine, with eight runs at once.
        EXPECT_LT(r.ended_after, r.settle_left + 3.25 + 4.0);
        EXPECT_TRUE(gave_the_device_back(r.summary)) << r.summary;
    }
}

// The target hangs up in each phase (a USB adapter unplugged): one report, naming the
// port operation that found the line dead and why, soon after the hang-up. In the
// settle, which is not cut short, that is when the settle ends. The reason tells the
// path apart from a wait that ran out (a silent target); the time only keeps a run from
// lingering, with room for a loaded machine. That a dead line wakes a wait at once is
// held by the port's own tests, against a long wait.
TEST(Load, TargetHangsUpInEveryPhase) {
    const struct {
        const char* phase;
        double fixed;  // seconds of the program's own pauses left after the hang-up
    } cases[] = {
        {"probe", 5.0},    {"settle", 4.0}, {"wake", 0},     {"sync", 0},
        {"download", 0.5}, {"record:2", 0}, {"answer:2", 0},
    };
    constexpr int kPhases = std::size(cases);
    const auto uploads = in_waves<Upload>(kPhases, kPhases, [&](int i) {
        return upload_against(
            {"--hangup-at", cases[i].phase}, [](const std::string& d) { return host(d); }, true);
    });
    for (int i = 0; i < kPhases; ++i) {
        SCOPED_TRACE(cases[i].phase);
        const std::string& out = uploads[i].run.result.out;
        EXPECT_EQ(uploads[i].run.result.exit_code, 255) << out;
        EXPECT_EQ(reports(out), 1u) << out;
        // At the probe the line may die before the program's open, or just after.
        if (std::string(cases[i].phase) != "probe") {
            EXPECT_TRUE(ends_with(out, ": Input/output error\n\n")) << out;
        }
        const double took = after_fault(uploads[i].summary, uploads[i].run.result.ended);
        EXPECT_GE(took, 0) << uploads[i].summary;
        // A run that lingers waits out its 30 s; a machine that stalls has shown 8 s.
        EXPECT_LT(took, cases[i].fixed + 15.0) << out;
        std::printf("hang-up %-9s reported %.3f s later: %s", cases[i].phase, took,
                    out.substr(out.find("*** Failed ***") + 15).c_str());
    }
}

// A target that answers the download command the moment it has it (no line model at
// all), many times, several at once: its 'F' is never purged.
TEST(Load, QuickTargets) {
    constexpr int kUploads = 16;
    const auto runs = in_waves<Upload>(kUploads, 8, [](int) {
        // The simulator's own wait for a first byte is no verdict here: under
        // ThreadSanitizer on a machine that stalls, eight programs at once have taken
        // over 20 s to open their device.
        return upload_against({"--baud", "0", "--idle", "90"},
                              [](const std::string& d) { return host(d); });
    });
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].run.result.exit_code, 0) << runs[i].run.result.out;
        EXPECT_NE(runs[i].summary.find("image received whole"), std::string::npos)
            << runs[i].summary;
    }
}

}  // namespace
