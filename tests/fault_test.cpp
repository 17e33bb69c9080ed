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

std::vector<std::string> host(const std::string& device, const std::string& timeout = "30") {
    return program_command({SAMPLE_HEX, device, "115200", timeout});
}

// A target that stops reading in the middle of a long record: the wait for the record
// to go out gives up after its stall limit (3 s), and the run ends at once, with the
// line given back. The lower edge is that limit itself. The upper one is that limit and
// what "at once" may take after it: the report, and a close that has nothing to wait
// for on the simulator's line (on an adapter its own bound is about 2 s). With 8 s of
// room for a loaded machine (the 3.6 s of an idle machine took 11.3 s in a sanitizer
// tree beside two others on two busy cores), it still fails a run that waits out its
// 30 s timeout or the driver's 30 s closing wait, a close left on the stuck line (it
// never ends), and a stall limit five times as long (15.6 s).
TEST(Faults, ATargetThatStopsReading) {
    Simulator sim({"--stall", "1"});
    const HostRun run = run_host(program_command({big_record_hex(), sim.device, "115200", "30"}));
    const std::string summary = sim.finish();
    EXPECT_TRUE(
        ends_with(run.result.out, failure("WaitForWrites(): WIN32 FlushFileBuffers() failed: "
                                          "Connection timed out")))
        << run.result.out;
    const double took = after_fault(summary, run.result.ended);
    EXPECT_GE(took, 3.0) << summary;
    EXPECT_LT(took, 3.0 + 2.0 + 8.0) << summary;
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
    const auto runs = in_waves<Upload>(kCases, kCases, [&](int i) {
        return upload_against(cases[i].simulator,
                              [&](const std::string& d) { return host(d, cases[i].timeout); });
    });
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].run.result.exit_code, 0) << runs[i].run.result.out;
        EXPECT_NE(runs[i].summary.find("image received whole"), std::string::npos)
            << runs[i].summary;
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
        // On the wire a flood's first bytes come at once, however long it lasts: a
        // target that babbles for longer than the answer time is no silent one.
        {"a flood of noise longer than the answer time",
         {"--noise", "3:30000"},
         "*** Failed ***\nCRC error... file damaged.\n\n"},
        // Each renewal comes well inside the 2 s answer time, so that a target slowed
        // by a loaded machine still renews in time; together they outlast it twice.
        {"pauses renewed for 4.5 s",
         {"--answer",
          "2:\\x13|500|\\x13|500|\\x13|500|\\x13|500|\\x13|500|\\x13|500|\\x13|500|\\x13|"
          "500|\\x13|500|\\x06"},
         "Target updated successfully.\n"},
        // The ACK comes 8 s after the pause, 6 s after the host's last look at the line
        // (its 2 s answer time). Nearer the 2 s, a host running late takes that last
        // look once the ACK is there, and rightly goes on.
        {"a pause longer than the answer time",
         {"--pause", "2:8000"},
         "*** Failed ***\nTarget is not responding.\n\n"},
    };
    constexpr int kCases = std::size(cases);
    const auto runs = in_waves<Upload>(kCases, kCases, [&](int i) {
        return upload_against(
            cases[i].simulator, [](const std::string& d) { return host(d); }, true);
    });
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& out = runs[i].run.result.out;
        EXPECT_TRUE(ends_with(out, cases[i].tail)) << out;
        EXPECT_LE(reports(out), 1u);
        EXPECT_TRUE(gave_the_device_back(runs[i].summary)) << runs[i].summary;
    }
}

// `zentrava ... | head -n 3`: the upload goes on without its progress lines and ends
// as it would have, rather than being killed with the device misconfigured.
TEST(Faults, StandardOutputClosedEarly) {
    Simulator sim({});
    Process p(program_command({SAMPLE_HEX, sim.device, "115200", "30"}));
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
