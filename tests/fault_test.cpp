// Faults and load, end to end: the built program against the simulator. Whatever the
// target, the line or the operator does, a run ends promptly with one report (or
// success), and the device gets its settings back.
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
    return {ZENTRAVA_EXE, SAMPLE_HEX, device, "115200", timeout};
}

bool gave_the_device_back(const std::string& summary) {
    return summary.find("line settings restored") != std::string::npos &&
           summary.find("device released") != std::string::npos;
}

/// Runs `body(i)` for i in [0, n) on threads of their own.
void in_parallel(int n, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
    for (std::thread& t : threads) t.join();
}

TEST(Faults, EightUploadsAtOnce) {
    constexpr int kUploads = 8;
    HostRun runs[kUploads];
    std::string summaries[kUploads];
    int sim_exits[kUploads];
    in_parallel(kUploads, [&](int i) {
        Simulator sim({});
        runs[i] = run_host(host(sim.device));
        summaries[i] = sim.finish();
        sim_exits[i] = sim.result.exit_code;
    });
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].result.exit_code, 0) << runs[i].result.out;
        EXPECT_EQ(sim_exits[i], 0) << summaries[i];
        EXPECT_NE(summaries[i].find("image received whole"), std::string::npos) << summaries[i];
    }
}

struct InterruptRun {
    int sig;
    double at;               // seconds after the program started
    double settle_left = 0;  // of the fixed 5 s settle, when the signal came
    double ended_after = 0;  // seconds from the signal to the end
    ProgramResult result{};
    std::string summary;
};

// An interrupt at any moment: the run ends through its own path, promptly (unless
// inside one of the fixed pauses, which are not cut short), with at most one report.
TEST(Faults, InterruptAtRandomMoments) {
    constexpr int kRuns = 16;
    std::mt19937 random(20261215);  // fixed, so that a failure can be run again
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::vector<InterruptRun> runs(kRuns);
    for (InterruptRun& r : runs) {
        r.sig = signals[random() % std::size(signals)];
        // From 0.1 s: before its handler is in place (the first milliseconds, before
        // the device is touched) a signal ends the program the default way.
        r.at = std::uniform_real_distribution<double>(0.1, 9.0)(random);
    }
    for (int wave = 0; wave < kRuns; wave += 8) {
        in_parallel(8, [&](int i) {
            InterruptRun& r = runs[wave + i];
            Simulator sim({"--delay", "40"});
            const auto start = Clock::now();
            Process p(ZENTRAVA_EXE, {SAMPLE_HEX, sim.device, "115200", "30"});
            double opened = -1;
            std::string line;
            while (since(start) < r.at &&
                   p.read_line(line, std::chrono::milliseconds(
                                         static_cast<int>((r.at - since(start)) * 1000) + 1))) {
                if (opened < 0 && line.rfind("Serial device", 0) == 0) opened = since(start);
            }
            const auto fired = Clock::now();
            p.signal(r.sig);
            r.result = p.wait(seconds(30));
            r.ended_after = since(fired);
            if (opened < 0 && r.result.out.find("Serial device") != std::string::npos) opened = 0;
            r.settle_left = opened < 0 ? 5.0 : std::max(0.0, opened + 5.0 - r.at);
            r.summary = sim.finish(true);
        });
    }
    for (const InterruptRun& r : runs) {
        SCOPED_TRACE("signal " + std::to_string(r.sig) + " at " + std::to_string(r.at) + " s");
        const std::string& out = r.result.out;
        if (r.result.exit_code == 0) {
            EXPECT_TRUE(ends_with(out, "Target updated successfully.\n")) << out;
            EXPECT_EQ(reports(out), 0u);
        } else {
            EXPECT_EQ(r.result.exit_code, 255);
            EXPECT_TRUE(ends_with(out, failure("Terminated by user!"))) << out;
            EXPECT_EQ(reports(out), 1u);
        }
        // 2 s for an attempt or an answer to end, 1.25 s of pauses after synchronising.
        EXPECT_LT(r.ended_after, r.settle_left + 3.25 + 1.0);
        EXPECT_TRUE(gave_the_device_back(r.summary)) << r.summary;
    }
}

// The target hangs up in each phase (a USB adapter unplugged): one report, naming the
// port operation that found the line dead and why, soon after the hang-up. In the
// settle, which is not cut short, that is when the settle ends.
TEST(Faults, TargetHangsUpInEveryPhase) {
    const struct {
        const char* phase;
        double within;  // seconds from the hang-up to the end of the run
    } cases[] = {
        {"probe", 5.0 + 2.0}, {"settle", 4.0 + 2.0}, {"wake", 2.0},     {"sync", 2.0},
        {"download", 2.5},    {"record:2", 2.0},     {"answer:2", 2.0},
    };
    constexpr int kPhases = std::size(cases);
    HostRun runs[kPhases];
    std::string summaries[kPhases];
    in_parallel(kPhases, [&](int i) {
        Simulator sim({"--hangup-at", cases[i].phase});
        runs[i] = run_host(host(sim.device));
        summaries[i] = sim.finish(true);
    });
    for (int i = 0; i < kPhases; ++i) {
        SCOPED_TRACE(cases[i].phase);
        const std::string& out = runs[i].result.out;
        EXPECT_EQ(runs[i].result.exit_code, 255) << out;
        EXPECT_EQ(reports(out), 1u) << out;
        // At the probe the line may die before the program's open, or just after.
        if (std::string(cases[i].phase) != "probe") {
            EXPECT_TRUE(ends_with(out, ": Input/output error\n\n")) << out;
        }
        const double took = after_fault(summaries[i], runs[i].result.ended);
        EXPECT_GE(took, 0) << summaries[i];
        EXPECT_LT(took, cases[i].within) << out;
        std::printf("hang-up %-9s reported %.3f s later: %s", cases[i].phase, took,
                    out.substr(out.find("*** Failed ***") + 15).c_str());
    }
}

// A target that stops reading in the middle of a long record: the wait for the record
// to go out gives up after its stall limit (3 s), and the run ends at once, with the
// line given back.
TEST(Faults, ATargetThatStopsReading) {
    Simulator sim({"--stall", "1"});
    const HostRun run = run_host({ZENTRAVA_EXE, big_record_hex(), sim.device, "115200", "30"});
    const std::string summary = sim.finish();
    EXPECT_TRUE(
        ends_with(run.result.out, failure("WaitForWrites(): WIN32 FlushFileBuffers() failed: "
                                          "Connection timed out")))
        << run.result.out;
    const double took = after_fault(summary, run.result.ended);
    EXPECT_GE(took, 3.0) << summary;
    EXPECT_LT(took, 3.0 + 2.0) << summary;
    EXPECT_TRUE(gave_the_device_back(summary)) << summary;
}

// A target that talks before its announcement, at the pace of its line, is never "not
// responding" while the timeout lasts.
TEST(Faults, TalkBeforeTheAnnouncement) {
    const struct {
        const char* name;
        std::vector<std::string> simulator;
        const char* timeout;
    } cases[] = {
        {"eight lines of boot text", {"--chatter", boot_text()}, "4"},
        {"noise of more than a queue, the announcement 2.5 s later",
         {"--chatter-noise", "5120", "--announce-delay", "2500"},
         "10"},
    };
    constexpr int kCases = std::size(cases);
    HostRun runs[kCases];
    std::string summaries[kCases];
    in_parallel(kCases, [&](int i) {
        Simulator sim(cases[i].simulator);
        runs[i] = run_host(host(sim.device, cases[i].timeout));
        summaries[i] = sim.finish();
    });
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].result.exit_code, 0) << runs[i].result.out;
        EXPECT_NE(summaries[i].find("image received whole"), std::string::npos) << summaries[i];
    }
}

// A target that answers the download command the moment it has it (no line model at
// all), many times, several at once: its 'F' is never purged.
TEST(Faults, QuickTargetsUnderLoad) {
    constexpr int kUploads = 16;
    int exits[kUploads];
    std::string outs[kUploads], summaries[kUploads];
    for (int wave = 0; wave < kUploads; wave += 8) {
        in_parallel(8, [&](int i) {
            Simulator sim({"--baud", "0"});
            const HostRun run = run_host(host(sim.device));
            exits[wave + i] = run.result.exit_code;
            outs[wave + i] = run.result.out;
            summaries[wave + i] = sim.finish();
        });
    }
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exits[i], 0) << outs[i];
        EXPECT_NE(summaries[i].find("image received whole"), std::string::npos) << summaries[i];
    }
}

TEST(Faults, NoiseAndLongPauses) {
    const struct {
        const char* name;
        std::vector<std::string> simulator;
        const char* tail;
    } cases[] = {
        {"a flood of noise as an answer",
         {"--noise", "3:10000"},
         "*** Failed ***\nCRC error... file damaged.\n\n"},
        {"pauses renewed for 4.5 s",
         {"--answer", "2:\\x13|1500|\\x13|1500|\\x13|1500|\\x06"},
         "Target updated successfully.\n"},
        {"a pause longer than the answer time",
         {"--pause", "2:2600"},
         "*** Failed ***\nTarget is not responding.\n\n"},
    };
    constexpr int kCases = 3;
    HostRun runs[kCases];
    std::string summaries[kCases];
    in_parallel(kCases, [&](int i) {
        Simulator sim(cases[i].simulator);
        runs[i] = run_host(host(sim.device));
        summaries[i] = sim.finish(true);
    });
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(ends_with(runs[i].result.out, cases[i].tail)) << runs[i].result.out;
        EXPECT_LE(reports(runs[i].result.out), 1u);
        EXPECT_TRUE(gave_the_device_back(summaries[i])) << summaries[i];
    }
}

// `zentrava ... | head -n 3`: the upload goes on without its progress lines and ends
// as it would have, rather than being killed with the device misconfigured.
TEST(Faults, StandardOutputClosedEarly) {
    Simulator sim({});
    Process p(ZENTRAVA_EXE, {SAMPLE_HEX, sim.device, "115200", "30"});
    std::string line;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.read_line(line, seconds(10)));
    p.close_output();
    const ProgramResult r = p.wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0);
    const std::string summary = sim.finish();
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
    EXPECT_TRUE(gave_the_device_back(summary)) << summary;
}

}  // namespace
