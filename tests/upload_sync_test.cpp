// The upload finding the target: its announcement, and its answer to the download command.
#include <gtest/gtest.h>

#include <vector>

#include "scripted_port.h"
#include "upload_test_support.h"

namespace upload_test {
namespace {

/// `count` pieces, `every_ms` apart from `from_ms` on: a target talking at its pace.
std::vector<Delivery> paced(long from_ms, long every_ms, int count, const Bytes& piece) {
    std::vector<Delivery> d;
    for (int i = 0; i < count; ++i) d.push_back({from_ms + i * every_ms, piece});
    return d;
}

std::vector<Delivery> operator+(std::vector<Delivery> a, const std::vector<Delivery>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SyncCase {
    const char* name;
    std::vector<Delivery> on_wake;
    int timeout;
    bool synchronised;
    // Virtual time at the failure: the settle ends at 5000, and the timeout counts
    // from there, 2000 ms for every 2 s of it and at least 2000 ms; then one last
    // look of 1 ms, begun after the deadline was seen to pass.
    long elapsed_ms;
    // The process does not run for stall_ms from its first look at the clock at or
    // after stall_at_ms (see ScriptedLine).
    long stall_at_ms = -1;
    long stall_ms = 0;
};

TEST_F(UploadTest, Synchronisation) {
    const auto text = [](const char* s) { return bytes_of(s); };
    const Bytes boot_line = text("U-Boot 2026.01 ready, loading the loader\r\n");
    const Bytes noise(51, 0xA5);
    const SyncCase cases[] = {
        {"announcement in one piece", {{100, text("pyr07")}}, 30, true, -1},
        {"announcement over two attempts", {{100, text("py")}, {2500, text("r07")}}, 30, true, -1},
        {"line break after it in the same drain",
         {{100, text("pyr07\r\n")}, {1900, text("pyr07\r\n")}},
         4,
         false,
         9001},
        {"line break before a second announcement", {{100, text("pyr07\npyr07")}}, 4, true, -1},
        {"line break arriving after the drain",
         {{100, text("pyr07")}, {300, text("\r\n")}},
         30,
         true,
         -1},
        {"two announcements without a break", {{100, text("pyr07pyr07")}}, 4, false, 9001},
        {"after noise",
         {{100, Bytes{0x00, 0xFF, '\r', '\n', 'z'}}, {150, text("pyr12")}},
         30,
         true,
         -1},
        {"a broken first letter is not looked at again", {{100, text("ppyr12")}}, 4, false, 9001},
        {"letters and digits apart", {{100, text("p y r 1 2")}}, 4, false, 9001},
        // Only digits follow the letters: a letter, or the characters just outside
        // '0'..'9', in either digit's place does not complete the announcement.
        {"a letter as the last character", {{100, text("pyr0a")}}, 4, false, 9001},
        {"a capital letter as the last character", {{100, text("pyr0A")}}, 4, false, 9001},
        {"a letter as the first digit", {{100, text("pyrz7")}}, 4, false, 9001},
        {"the character after '9' as the last", {{100, text("pyr0:")}}, 4, false, 9001},
        {"the character before '0' as the first digit", {{100, text("pyr/7")}}, 4, false, 9001},
        {"boot text, then the announcement",
         paced(100, 5, 8, boot_line) + std::vector<Delivery>{{200, text("pyr07")}}, 4, true, -1},
        {"talk for most of the timeout, then the announcement",
         paced(100, 50, 70, boot_line) + std::vector<Delivery>{{3600, text("pyr07")}}, 4, true, -1},
        {"talk past the timeout without an announcement", paced(100, 5, 1200, boot_line), 4, false,
         9001},
        {"noise of more than a queue, the announcement 2.5 s later",
         paced(100, 1, 100, noise) + std::vector<Delivery>{{2700, text("pyr07")}}, 10, true, -1},
        {"silent, timeout 4: two attempts", {}, 4, false, 9001},
        {"silent, timeout 3: one attempt", {}, 3, false, 7001},
        {"silent, timeout 1: still one attempt", {}, 1, false, 7001},
        {"silent, timeout 0: still one attempt", {}, 0, false, 7001},
        {"silent, negative timeout: one attempt", {}, -7, false, 7001},
        {"timeout 0, announcement in the first attempt", {{100, text("pyr07")}}, 0, true, -1},
        {"announcement after the timeout", {{4100, text("pyr07")}}, 4, false, 9001},
        // The deadline is 9000; the last look begins there. What completes the
        // announcement in that look counts, however late it comes by the clock.
        {"the last byte in the look begun at the deadline",
         {{100, text("pyr0")}, {4001, text("7")}},
         4,
         true,
         -1},
        {"stopped from the deadline on, the announcement arriving meanwhile",
         {{4500, text("pyr07")}},
         4,
         true,
         -1,
         9000,
         3000},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        TargetScript script;
        script.on_wake = c.on_wake;
        const Outcome o =
            run(hex({record(1, 0xAB)}), script, c.timeout, -1, -1, -1, c.stall_at_ms, c.stall_ms);
        if (c.synchronised) {
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.records.size(), 1u);
        } else {
            EXPECT_EQ(o.error, "Target is not responding.");
            EXPECT_EQ(o.out, kOpened + kSyncing);
            EXPECT_EQ(ScriptedLine::get().received_by_target, Bytes{'x'});
            EXPECT_EQ(o.elapsed_ms, c.elapsed_ms);
        }
    }
}

TEST_F(UploadTest, DownloadCommandAnswers) {
    const struct {
        const char* name;
        std::vector<Delivery> on_download;
        const char* error;
    } cases[] = {
        {"F", {{10, bytes_of("F")}}, ""},
        {"F at once", {{0, bytes_of("F")}}, ""},
        {"F only just within the wait", {{2200, bytes_of("F")}}, ""},
        {"another byte", {{10, bytes_of("G")}}, "Target is not in sync... aborting."},
        {"nothing", {}, "Target is not in sync... aborting."},
        {"too late", {{2300, bytes_of("F")}}, "Target is not in sync... aborting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetScript script;
        script.on_download = c.on_download;
        // Chatter behind the announcement is dropped before the answer is looked at.
        script.on_wake = {{100, bytes_of("pyr07")}, {300, bytes_of("G\r\n")}};
        const Outcome o = run(hex({record(1, 0xAB)}), script, 30);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.records.size(), o.error.empty() ? 1u : 0u);
    }
}

}  // namespace
}  // namespace upload_test
