// The Windows program under Wine, against the target simulator: the real Windows
// serial API, with a COM port of a fresh Wine prefix mapped to the simulator's device.
//
// Not tested here, because Wine cannot show them on a pseudo-terminal (the README's
// Windows section says why): exclusive opens, the exact terminal settings after the
// saved DCB is given back, the modem status and escape functions and the line error
// flags, CancelSynchronousIo itself, and the timer resolution.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "pty.h"
#include "ser2net_support.h"
#include "skip.h"

namespace {

std::string g_prefix;

/// Runs a Wine tool to its exit with its output discarded: its helper processes
/// outlive it, and would hold a pipe open for as long as they run.
int run_quietly(const char* program, const char* arg) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp(program, program, arg, nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The processes that run in `prefix`, by their environment.
std::vector<pid_t> prefix_processes(const std::string& prefix) {
    const std::string mark = "WINEPREFIX=" + prefix;
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stol(name) == getpid()) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(environ, var, '\0');) {
            if (var == mark) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return pids;
}

/// One fresh prefix and one persistent server for the whole run. The server's
/// standard error goes to a log: when a simulator hangs up, Wine's server (which
/// opened the device without O_NOCTTY) gets SIGHUP and reports on it.
class WineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char dir[] = "/tmp/zentrava-wine-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_prefix = dir;
        setenv("WINEPREFIX", dir, 1);
        setenv("WINEDEBUG", "-all", 1);
        server_ = fork();
        if (server_ == 0) {
            const int log =
                open((g_prefix + ".wineserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 2);
            execlp("wineserver", "wineserver", "-f", "-p", nullptr);
            _exit(127);
        }
        ASSERT_EQ(run_quietly("wineboot", "-i"), 0) << "wineboot failed";
    }
    void TearDown() override {
        run_quietly("wineserver", "-k");
        if (server_ > 0) waitpid(server_, nullptr, 0);
        // Wine starts helpers of its own (winedevice.exe); one still starting when the
        // server was killed misses that end and would wait forever, so it gets its own.
        for (int pass = 0; pass < 50; ++pass) {
            const std::vector<pid_t> left = prefix_processes(g_prefix);
            if (left.empty()) break;
            for (pid_t pid : left) kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::error_code ec;
        std::filesystem::remove_all(g_prefix, ec);
        std::filesystem::remove(g_prefix + ".wineserver.log", ec);
    }

  private:
    pid_t server_ = -1;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

/// Makes COM`n` of the prefix lead to `target`.
void map_com(int n, const std::string& target) {
    const std::string link = g_prefix + "/dosdevices/com" + std::to_string(n);
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
}

std::vector<std::string> host(const std::string& device, const char* timeout = "30") {
    return {"wine", ZENTRAVA_WIN_EXE, SAMPLE_HEX, device, "115200", timeout};
}

/// The output with CR LF line ends, as the Windows runtime writes it; "" if any line
/// ends otherwise.
std::string from_crlf(const std::string& out) {
    std::string lf;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) return "";
        if (out[i] != '\r') lf += out[i];
    }
    return lf;
}

/// The Windows program on `firmware` through `device`, for the serial-server cases.
std::vector<std::string> served_host(const std::string& firmware, const std::string& device,
                                     long baud) {
    return {"wine", ZENTRAVA_WIN_EXE, firmware, device, std::to_string(baud), "30"};
}

/// Maps COM`n` to `pty`, whose far end only this process holds: otherwise closing it
/// would hang nothing up.
void map_own_pty(const Pty& pty, int n) {
    ASSERT_FALSE(pty.name.empty());
    ASSERT_EQ(fcntl(pty.master, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pty.slave, F_SETFD, FD_CLOEXEC), 0);
    map_com(n, pty.name);
}

/// Reads the check program's lines until it says it is ready; false if it never does.
bool until_ready(Process& check) {
    std::string line;
    while (check.read_line(line, std::chrono::seconds(60))) {
        if (line.rfind("ready", 0) == 0) return true;
    }
    return false;
}

// What needs no device: the DCB the port asks for, COM names, Windows error texts.
TEST(Wine, PortChecksWithoutADevice) {
    const ProgramResult r = run_program("wine", {ZENTRAVA_WIN_CHECKS});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}

// The port itself over a line that dies: a pseudo-terminal whose far end nobody reads,
// closed a second after the check program says it is ready; what the port must report
// is judged there (win32_checks.cpp). "input": a wait for input, "queued": bytes left
// in the transmit queue that the terminal did not take.
TEST(Wine, PortChecksOnALineThatDies) {
    const char* const modes[] = {"input", "queued"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        Pty pty;
        ASSERT_NO_FATAL_FAILURE(map_own_pty(pty, 50));
        Process check({"wine", ZENTRAVA_WIN_CHECKS, mode, "\\\\.\\COM50"});
        ASSERT_TRUE(until_ready(check)) << check.output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        pty.close_master();
        const ProgramResult r = check.wait(std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
    }
}

// A wait for input that runs out right after the line died, before the I/O thread's own
// look at a quiet line: Wine gives a read over a hung-up terminal no bytes and no
// error, so the wait's last look must ask the line. The check program waits for the
// file that says the line is dead, then waits 1 ms for input (win32_checks.cpp).
TEST(Wine, PortChecksOnAWaitThatRunsOutAsTheLineDies) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(map_own_pty(pty, 51));
    char dir[] = "/tmp/zentrava-wine-go-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string go = std::string(dir) + "/go";
    std::string windows_go = "Z:" + go;
    std::replace(windows_go.begin(), windows_go.end(), '/', '\\');
    Process check({"wine", ZENTRAVA_WIN_CHECKS, "deadline", "\\\\.\\COM51", windows_go});
    const bool ready = until_ready(check);
    if (ready) {
        pty.close_master();
        std::ofstream(go).put('\n');
    }
    const ProgramResult r = check.wait(std::chrono::seconds(60));
    std::remove(go.c_str());
    rmdir(dir);
    ASSERT_TRUE(ready) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}

TEST(Wine, UploadOfTheSampleMatchesThePosixBuild) {
    Simulator sim({"--baud", "115200"});
    map_com(5, sim.device);
    const HostRun run = run_host(host("\\\\.\\COM5"));
    EXPECT_EQ(from_crlf(run.result.out), expected_success("\\\\.\\COM5"));
    EXPECT_EQ(run.result.exit_code, 0);
    const std::string summary = sim.finish();
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
    EXPECT_NE(summary.find("image received whole"), std::string::npos) << summary;
}

struct Case {
    const char* name;
    std::vector<std::string> simulator;  // empty: no simulator behind the port
    std::string device;
    std::string tail;  // the end of the output, LF line ends
    int exit_code;
};

TEST(Wine, Outcomes) {
    // Not the firmware file: the program holds that open, and a second open without
    // sharing would be refused as "in use".
    const std::string plain = g_prefix + "/plain-file";
    std::FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string file = "Z:" + plain;
    const Case cases[] = {
        {"a rejected record",
         {"--reject", "2:15"},
         "\\\\.\\COM6",
         "Transferring... 100% done.\nTarget updated successfully.\n",
         0},
        {"the bare COM name", {}, "COM6", "", 0},
        {"a target silent after a record",
         {"--silent", "3"},
         "\\\\.\\COM6",
         failure("Target is not responding."),
         255},
        {"the wrong answer to the download command",
         {"--download-answer", "G"},
         "\\\\.\\COM6",
         failure("Target is not in sync... aborting."),
         255},
        {"a COM port that leads nowhere", {}, "\\\\.\\COM7", failure("Device not found!"), 255},
        {"a COM port not mapped at all", {}, "\\\\.\\COM9", failure("Device not found!"), 255},
        {"a regular file as device", {}, file, failure("Not a tty device!"), 255},
        {"boot text before the announcement",
         {"--chatter", boot_text()},
         "\\\\.\\COM6",
         "Target updated successfully.\n",
         0},
        {"a target that answers the download command at once",
         {"--baud", "0"},
         "\\\\.\\COM6",
         "Target updated successfully.\n",
         0},
    };
    map_com(7, "/nonexistent/zentrava-tty");
    // Side by side, each case with a simulator on a COM port of its own: COM6 in a case
    // stands for that port.
    constexpr int kCases = std::size(cases);
    struct Result {
        std::string device;
        HostRun run;
        std::string summary;  // the simulator's, for a failure's message
    };
    const auto results = in_waves<Result>(kCases, 4, [&](int i) {
        const Case& c = cases[i];
        const int com = 20 + i;
        Result r{c.device, {}, {}};
        const size_t at = r.device.find("COM6");
        if (at != std::string::npos) r.device.replace(at, 4, "COM" + std::to_string(com));
        std::unique_ptr<Simulator> sim;
        if (!c.simulator.empty() || c.device == "COM6") {
            sim = std::make_unique<Simulator>(c.simulator);
            map_com(com, sim->device);
        }
        r.run = run_host(host(r.device));
        if (sim) r.summary = sim->finish();
        return r;
    });
    for (int i = 0; i < kCases; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string out = from_crlf(results[i].run.result.out);
        EXPECT_EQ(results[i].run.result.exit_code, c.exit_code) << out << results[i].summary;
        if (c.device == "COM6") {
            // The line names the port as the user gave it.
            EXPECT_NE(out.find("Serial device " + results[i].device + " opened...\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_TRUE(ends_with(out, c.tail)) << out;
    }
}

// A line that dies is reported soon after, with the I/O thread's own reason. The reason
// tells the path apart from a wait that ran out; the time only keeps a run from
// lingering (its synchronisation would run out after 30 s) and leaves room for Wine on
// a loaded machine: beside the other trees' suites, a report came 3.2 s after the
// hang-up.
TEST(Wine, ADeadLineIsReportedAtOnce) {
    const char* phases[] = {"wake", "sync", "download", "record:2", "answer:2"};
    constexpr int kPhases = std::size(phases);
    const auto uploads = in_waves<Upload>(kPhases, kPhases, [&](int i) {
        const int com = 30 + i;
        return upload_against(
            {"--hangup-at", phases[i]},
            [&](const std::string& device) {
                map_com(com, device);
                return host("\\\\.\\COM" + std::to_string(com));
            },
            true);
    });
    for (int i = 0; i < kPhases; ++i) {
        SCOPED_TRACE(phases[i]);
        const HostRun& run = uploads[i].run;
        const std::string out = from_crlf(run.result.out);
        const std::string& summary = uploads[i].summary;
        EXPECT_EQ(run.result.exit_code, 255) << out;
        EXPECT_NE(out.find("*** Failed ***\n"), std::string::npos) << out;
        EXPECT_NE(out.find("(): WIN32 "), std::string::npos) << out;
        // The thread's own reason, not one made up as if the user had interrupted.
        EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
        const double took = after_fault(summary, run.result.ended);
        EXPECT_GE(took, 0) << summary;
        EXPECT_LT(took, 10.0) << out;
    }
}

// A line that stops taking bytes leaves the I/O thread inside a write without a time
// limit. Close cancels it, so the run ends soon after WaitForWrites gives up (its
// stall limit is 3 s), as the POSIX program does, instead of 5 s later with the port
// left open. (Wine cannot cancel its own serial writes; what ends them there is
// dropping the pending output and giving the settings again.) The lower edge is the
// stall limit itself; the upper one leaves Wine on a loaded machine room, below the 8 s
// after which a close that waited its 5 s for the thread would end.
TEST(Wine, AStuckLineStillEndsPromptly) {
    Simulator sim({"--stall", "1"});
    map_com(11, sim.device);
    const HostRun run = run_host(
        {"wine", ZENTRAVA_WIN_EXE, "Z:" + big_record_hex(), "\\\\.\\COM11", "115200", "30"});
    const std::string out = from_crlf(run.result.out);
    const std::string summary = sim.finish();
    EXPECT_EQ(run.result.exit_code, 255) << out;
    EXPECT_NE(out.find("\n*** Failed ***\nWaitForWrites(): WIN32 FlushFileBuffers() failed: "),
              std::string::npos)
        << out;
    const double took = after_fault(summary, run.result.ended);
    EXPECT_GE(took, 3.0) << summary;
    EXPECT_LT(took, 3.0 + 4.5) << summary;
}

// The runtime expands * and ? in the arguments, as on a Windows command line.
TEST(Wine, WildcardsInTheArguments) {
    const std::string dir = g_prefix + "/wild";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::filesystem::copy_file(SAMPLE_HEX, dir + "/fw1.hex");
    std::filesystem::copy_file(SAMPLE_HEX, dir + "/fw2.hex");
    const std::string win_dir = "Z:" + dir;
    const struct {
        const char* name;
        std::string pattern;
        std::string tail;
        int exit_code;
    } cases[] = {
        {"one match: the upload goes on with that file", win_dir + "/fw1*.hex",
         "Target updated successfully.\n", 0},
        {"no match: passed on as it is", win_dir + "/zz*.hex", failure("Firmware file not found!"),
         255},
        {"two matches: one argument too many", win_dir + "/fw?.hex",
         "   [timeout]      Syncronization timeout (optional: 5..120 sec, default 30)\n\n", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator sim({});
        map_com(12, sim.device);
        const HostRun run =
            run_host({"wine", ZENTRAVA_WIN_EXE, c.pattern, "\\\\.\\COM12", "115200", "30"});
        const std::string out = from_crlf(run.result.out);
        EXPECT_EQ(run.result.exit_code, c.exit_code) << out;
        EXPECT_TRUE(ends_with(out, c.tail)) << out;
        sim.finish(true);
    }
}

// Ctrl+Z, then `fg` 3 s later, while the program waits for the target's answer, which
// arrives meanwhile: the program must find it, as the POSIX one does.
TEST(Wine, StoppedAndContinuedStillFindsTheAnswer) {
    const std::vector<StopCase>& cases = stop_cases();
    const int n = static_cast<int>(cases.size());
    struct Result {
        ProgramResult run;
        std::string device, summary;
    };
    const auto results = in_waves<Result>(n, n, [&](int i) {
        const StopCase& c = cases[i];
        std::vector<std::string> args = c.simulator;
        args.push_back("--events");
        Simulator sim(args);
        Result r;
        r.device = "\\\\.\\COM" + std::to_string(40 + i);
        map_com(40 + i, sim.device);
        r.run = run_host_stopped(host(r.device, c.timeout), sim, c.event, std::chrono::seconds(3));
        r.summary = sim.finish();
        return r;
    });
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(from_crlf(results[i].run.out), expected_success(results[i].device));
        EXPECT_EQ(results[i].run.exit_code, 0);
        EXPECT_NE(results[i].summary.find("image received whole"), std::string::npos)
            << results[i].summary;
    }
}

TEST(Wine, InterruptDuringSynchronisationReachesTheConsoleHandler) {
    Simulator sim({"--announce", ""});
    map_com(8, sim.device);
    const HostRun run =
        run_host(host("\\\\.\\COM8"), "Syncing with the Brontevalk device...", SIGINT);
    EXPECT_EQ(run.result.exit_code, 255);
    EXPECT_TRUE(ends_with(from_crlf(run.result.out), "Syncing with the Brontevalk device...\n" +
                                                         failure("Terminated by user!")))
        << run.result.out;
    // An attempt's 2 s wait is looked past only at its end; the rest is room for Wine on
    // a loaded machine, far below the 30 s after which the attempts would run out.
    EXPECT_LT(run.seconds_after_trigger, 2.0 + 8.0);
    sim.finish();
}

}  // namespace

// Through a real serial server (ser2net): Winsock's side of the network port, with the
// cases every build must pass (tests/ser2net_test.cpp has them all for this system).
TEST(Wine, ThroughASerialServer) {
    if (!ser2net_installed()) {
        ZENTRAVA_SKIP_OR_FAIL("ser2net is not installed (Debian: apt-get install ser2net)");
    }
    for (const ServedUpload& c : served_uploads()) {
        if (!c.core) continue;
        SCOPED_TRACE(c.name);
        const ServedResult r = upload_served(c, served_host);
        expect_served(c, r, from_crlf(r.run.out));
    }
    SCOPED_TRACE("a refused port");
    const std::string device = "rfc2217://127.0.0.1:" + std::to_string(free_port());
    const ProgramResult r = run_program("wine", {ZENTRAVA_WIN_EXE, SAMPLE_HEX, device, "115200"});
    EXPECT_EQ(r.exit_code, 255) << r.out;
    // The system's own text, Wine's here ("Connection refused."), Windows's another
    // ("... actively refused it."): both name the refusal.
    const std::string out = from_crlf(r.out);
    const std::string head = kBanner + "\n*** Failed ***\nOpen(): WIN32 CreateFile() failed: ";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_NE(out.find("refused", head.size()), std::string::npos) << out;
    EXPECT_EQ(reports(out), 1u) << out;
}
