// The program through a real serial server, ser2net, to the target simulator, which
// judges the line the server was set to: RFC 2217 and raw TCP, and what goes wrong on
// a network (a server that dies, refuses, does not exist, speaks no telnet, is busy, a
// slow path), and an interrupt.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "ser2net_support.h"
#include "skip.h"

using std::chrono::seconds;

namespace {

#define REQUIRE_SER2NET()                                                                        \
    do {                                                                                         \
        if (!ser2net_installed()) {                                                              \
            ZENTRAVA_SKIP_OR_FAIL("ser2net is not installed (Debian: apt-get install ser2net)"); \
        }                                                                                        \
    } while (0)

std::vector<std::string> host(const std::string& firmware, const std::string& device, long baud) {
    return program_command({firmware, device, std::to_string(baud), "30"});
}

std::vector<std::string> host(const std::string& device) {
    return host(SAMPLE_HEX, device, 115200);
}

/// Waits for the simulator's --events line `event`; false if it does not come.
bool wait_for(Simulator& sim, const std::string& event) {
    std::string line;
    while (sim.next_line(line, seconds(60))) {
        if (line == event) return true;
    }
    return false;
}

const char kRecord3[] = "zentrava-target: event record 3";

class Uploads : public ::testing::TestWithParam<ServedUpload> {};

TEST_P(Uploads, ArriveWholeAtTheRightSetting) {
    REQUIRE_SER2NET();
    const ServedUpload& c = GetParam();
    const ServedResult r = upload_served(c, host);
    expect_served(c, r, r.run.out);
}

INSTANTIATE_TEST_SUITE_P(Ser2net, Uploads, ::testing::ValuesIn(served_uploads()),
                         [](const ::testing::TestParamInfo<ServedUpload>& info) {
                             return std::string(info.param.name);
                         });

/// A server that cannot be talked to, reported at the open.
enum class Unreachable { refused, unresolved, no_telnet };

struct OpenFailure {
    const char* name;
    Unreachable kind;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class OpenFailures : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailures, AreReportedAtTheOpen) {
    // Needs no ser2net: nothing is served.
    SilentListener plain;
    std::string device, text;
    switch (GetParam().kind) {
        case Unreachable::refused:
            device = "rfc2217://127.0.0.1:" + std::to_string(free_port());
            text = "Connection refused";
            break;
        case Unreachable::unresolved: {
            device = "rfc2217://no-such-host.invalid:7000";
            // The resolver's own answer here: no name, or no resolver to ask.
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = getaddrinfo("no-such-host.invalid", "7000", &hints, &found);
            if (found != nullptr) freeaddrinfo(found);
            ASSERT_NE(rc, 0) << "the name resolves here";
            text = gai_strerror(rc);
            break;
        }
        case Unreachable::no_telnet:
            ASSERT_GT(plain.port(), 0);
            device = "rfc2217://127.0.0.1:" + std::to_string(plain.port());
            text =
                "the server did not answer RFC 2217's negotiation in time: is it a telnet "
                "server with RFC 2217 (for a raw TCP stream, use socket://)?";
            break;
    }
    const ProgramResult r = run_host(host(device)).result;
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_EQ(r.out, kBanner + failure("Open(): WIN32 CreateFile() failed: " + text));
    // The negotiation gives up after 10 s; the rest is room for a loaded machine.
    EXPECT_LT(r.wall_seconds, 10.0 + 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ser2net, OpenFailures,
    ::testing::Values(OpenFailure{"refused_port", Unreachable::refused},
                      OpenFailure{"unresolved_name", Unreachable::unresolved},
                      OpenFailure{"plain_tcp_as_rfc2217", Unreachable::no_telnet}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// The server dies in the middle: the program says so at once, and once.
TEST(Ser2net, ServerGoneMidUpload) {
    REQUIRE_SER2NET();
    Simulator sim({"--events", "--judge-line", "115200"});
    Ser2net server(Ser2net::Accepter::rfc2217, sim.device, 19200);
    ASSERT_TRUE(server.running()) << server.why();
    Process program(host(server.url()));
    ASSERT_TRUE(wait_for(sim, kRecord3));
    const auto killed = std::chrono::steady_clock::now();
    server.kill_now();
    const ProgramResult r = program.wait(seconds(90));
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_EQ(reports(r.out), 1u) << r.out;
    // A server that dies with the program's bytes still unread (a slow one: seen beside
    // two busy loops) leaves a reset, not a close; either is named as it is.
    EXPECT_TRUE(ends_with(r.out, ": the server closed the connection\n\n") ||
                ends_with(r.out, ": Connection reset by peer\n\n"))
        << r.out;
    // Seen as the connection ends, not at an answer's time-out (2 s); the rest is room
    // for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(r.ended - killed).count(), 2.0 + 5.0);
    sim.finish(true);
}

// A second client while one uploads: refused in whatever way the server chooses, and
// reported once; the first upload goes on undisturbed.
TEST(Ser2net, SecondClientWhileOneUploads) {
    REQUIRE_SER2NET();
    Simulator sim({"--events", "--judge-line", "115200"});
    Ser2net server(Ser2net::Accepter::rfc2217, sim.device, 19200);
    ASSERT_TRUE(server.running()) << server.why();
    Process first(host(server.url()));
    ASSERT_TRUE(wait_for(sim, "zentrava-target: event record 1"));
    const ProgramResult second = run_host(host(server.url())).result;
    EXPECT_NE(second.exit_code, 0) << second.out;
    EXPECT_EQ(reports(second.out), 1u) << second.out;
    EXPECT_TRUE(ends_with(second.out, "\n\n")) << second.out;
    const ProgramResult r = first.wait(seconds(90));
    EXPECT_EQ(r.exit_code, 0) << r.out << server.log();
    EXPECT_EQ(r.out, expected_success(server.url()));
    const std::string summary = sim.finish_within(seconds(10));
    EXPECT_NE(summary.find("image received whole"), std::string::npos) << summary;
    EXPECT_EQ(sim.result.exit_code, 0) << summary;
}

// Ctrl+C mid-upload: the program's own ending; the server gives the device back and
// serves the next upload, to a new simulator at the same place.
TEST(Ser2net, InterruptedThenServedAgain) {
    REQUIRE_SER2NET();
    // Removed however the test ends, with a link a killed simulator left there.
    struct Scratch {
        char dir[32] = "/tmp/zentrava-board-XXXXXX";
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } scratch;
    ASSERT_NE(mkdtemp(scratch.dir), nullptr);
    const std::string board = std::string(scratch.dir) + "/board";
    {
        Simulator sim({"--events", "--judge-line", "115200", "--link", board});
        Ser2net server(Ser2net::Accepter::rfc2217, board, 19200);
        ASSERT_TRUE(server.running()) << server.why();
        Process program(host(server.url()));
        ASSERT_TRUE(wait_for(sim, kRecord3));
        const auto fired = std::chrono::steady_clock::now();
        program.signal(SIGINT);
        const ProgramResult r = program.wait(seconds(90));
        EXPECT_EQ(r.exit_code, 255) << r.out;
        EXPECT_TRUE(ends_with(r.out, failure("Terminated by user!"))) << r.out;
        EXPECT_EQ(reports(r.out), 1u) << r.out;
        // An interrupt is looked at between waits, the longest an answer's 2 s.
        EXPECT_LT(std::chrono::duration<double>(r.ended - fired).count(), 2.0 + 5.0);
        const std::string summary = sim.finish_within(seconds(10));
        EXPECT_TRUE(gave_the_device_back(summary)) << summary;

        Simulator again({"--judge-line", "115200", "--link", board});
        const ProgramResult next = run_host(host(server.url())).result;
        EXPECT_EQ(next.exit_code, 0) << next.out << server.log();
        EXPECT_EQ(next.out, expected_success(server.url()));
        const std::string second = again.finish_within(seconds(10));
        EXPECT_NE(second.find("image received whole"), std::string::npos) << second;
    }
}

}  // namespace
