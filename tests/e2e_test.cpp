// The built program against the target simulator, over the real POSIX port and a
// real terminal device: the paths that only the whole stack shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "firmware.h"
#include "run_program.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBanner =
    "\nzentrava 1.0.0 - serial firmware uploader - (c) 2026 the zentrava developers\n\n";

/// The simulator, ready: its device path is known.
class Simulator {
public:
    explicit Simulator(std::vector<std::string> args) : proc_(TARGET_EXE, with_defaults(args)) {
        proc_.read_line(device, seconds(10));
    }
    /// Its whole output once it has ended (by itself, or stopped with SIGTERM).
    std::string finish(bool stop = false) {
        if (stop) proc_.signal(SIGTERM);
        result = proc_.wait(seconds(15));
        return result.out;
    }
    std::string device;
    ProgramResult result{};

private:
    static std::vector<std::string> with_defaults(std::vector<std::string> args) {
        args.insert(args.end(), {"--expect", SAMPLE_HEX, "--idle", "20"});
        return args;
    }
    Process proc_;
};

struct HostRun {
    ProgramResult result;
    double seconds_after_signal = 0;  ///< from the signal (or the trigger line) to the end
};

/// Runs the program on the sample; when a line starting with `trigger` appears, sends
/// `sig` (0: none).
HostRun run_host(const std::string& device, const std::string& trigger = "", int sig = 0) {
    Process host(ZENTRAVA_EXE, {SAMPLE_HEX, device, "115200", "30"});
    std::string line;
    Clock::time_point fired{};
    while (!trigger.empty() && host.read_line(line, seconds(30))) {
        if (line.rfind(trigger, 0) == 0) {
            fired = Clock::now();
            if (sig != 0) host.signal(sig);
            break;
        }
    }
    HostRun run;
    run.result = host.wait(seconds(60));
    if (fired != Clock::time_point{}) {
        run.seconds_after_signal = std::chrono::duration<double>(Clock::now() - fired).count();
    }
    return run;
}

/// The output of a successful upload of the sample, from the progress rule.
std::string expected_success(const std::string& device) {
    FirmwareFile file(SAMPLE_HEX);
    const Image image = file.Load();
    std::string out = kBanner + "Serial device " + device + " opened...\n" +
                      "Syncing with the Brontevalk device...\n";
    long acknowledged = 0;
    int last = -1;
    for (size_t pos = 0; pos < image.size();) {
        const int percent = static_cast<int>(acknowledged * 100 / static_cast<long>(image.size()));
        if (percent != last) out += "Transferring... " + std::to_string(percent) + "% done.\n";
        last = percent;
        const size_t size = (image[pos] << 8 | image[pos + 1]) + 2u;
        acknowledged += static_cast<long>(size);
        pos += size;
    }
    return out + "Transferring... 100% done.\nTarget updated successfully.\n";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string failure(const std::string& text) { return "\n*** Failed ***\n" + text + "\n\n"; }

TEST(EndToEnd, UploadOfTheSample) {
    Simulator sim({"--baud", "115200"});
    const HostRun run = run_host(sim.device);
    EXPECT_EQ(run.result.out, expected_success(sim.device));
    EXPECT_EQ(run.result.exit_code, 0);
    const std::string summary = sim.finish();
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
    EXPECT_NE(summary.find("image received whole"), std::string::npos) << summary;
    EXPECT_NE(summary.find("line settings restored"), std::string::npos) << summary;
}

TEST(EndToEnd, RejectionAndPauseInOneUpload) {
    Simulator sim({"--reject", "2:15", "--pause", "3:300"});
    const HostRun run = run_host(sim.device);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
    const std::string summary = sim.finish();
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
    EXPECT_NE(summary.find("rejections 1, pauses 1"), std::string::npos) << summary;
}

TEST(EndToEnd, TargetSilentAfterARecord) {
    Simulator sim({"--silent", "4"});
    const HostRun run = run_host(sim.device);
    EXPECT_EQ(run.result.exit_code, 255);
    const std::string& out = run.result.out;
    EXPECT_EQ(out.substr(out.size() - failure("Target is not responding.").size()),
              failure("Target is not responding."));
    EXPECT_NE(sim.finish().find("line settings restored"), std::string::npos);
}

TEST(EndToEnd, HangUpMidTransfer) {
    Simulator sim({"--hangup", "3"});
    const HostRun run = run_host(sim.device, "Transferring... 0% done.");
    EXPECT_EQ(run.result.exit_code, 255);
    EXPECT_EQ(count(run.result.out, "*** Failed ***"), 1u) << run.result.out;
    EXPECT_LT(run.seconds_after_signal, 5.0);
    sim.finish();
}

// An interrupt ends the run through the failure path, which gives the line back.
TEST(EndToEnd, InterruptDuringSynchronisation) {
    Simulator sim({"--announce", ""});
    const HostRun run = run_host(sim.device, "Syncing with the Brontevalk device...", SIGINT);
    EXPECT_EQ(run.result.exit_code, 255);
    EXPECT_EQ(run.result.out, kBanner + "Serial device " + sim.device + " opened...\n" +
                                  "Syncing with the Brontevalk device...\n" +
                                  failure("Terminated by user!"));
    EXPECT_LT(run.seconds_after_signal, 3.0);
    const std::string summary = sim.finish();
    EXPECT_NE(summary.find("line settings restored"), std::string::npos) << summary;
}

TEST(EndToEnd, TerminateDuringTransfer) {
    Simulator sim({"--delay", "200"});
    const HostRun run = run_host(sim.device, "Transferring... 0% done.", SIGTERM);
    EXPECT_EQ(run.result.exit_code, 255);
    const std::string& out = run.result.out;
    EXPECT_EQ(out.substr(out.size() - failure("Terminated by user!").size()),
              failure("Terminated by user!"));
    EXPECT_LT(run.seconds_after_signal, 3.0);
    const std::string summary = sim.finish();
    EXPECT_NE(summary.find("line settings restored"), std::string::npos) << summary;
    EXPECT_NE(sim.result.exit_code, 0);  // the image is not complete
}

TEST(EndToEnd, DeviceLockedByAnotherProgram) {
    Simulator sim({});
    const int holder = open(sim.device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const HostRun run = run_host(sim.device);
    close(holder);
    EXPECT_EQ(run.result.out, kBanner + failure("Access denied or device in use!"));
    EXPECT_EQ(run.result.exit_code, 255);
    const std::string summary = sim.finish(true);
    EXPECT_NE(summary.find("records 0, bytes 0"), std::string::npos) << summary;
}

}  // namespace
