// The upload's conversation with the target, over the scripted line in virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "scripted_port.h"
#include "serport.h"
#include "zentrava.h"

namespace {

constexpr std::uint8_t ACK = 0x06, NAK = 0x15, XON = 0x11, XOFF = 0x13;

Bytes record(unsigned length, std::uint8_t fill) {
    Bytes r{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    r.insert(r.end(), length, fill);
    return r;
}

std::string hex(const std::vector<Bytes>& records) {
    std::string s;
    char pair[3];
    for (const Bytes& r : records) {
        for (std::uint8_t b : r) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            s += pair;
        }
    }
    return s;
}

/// The target's side of the conversation, as a test states it.
struct TargetScript {
    std::vector<Delivery> on_wake = {{100, bytes_of("pyr07")}};
    std::vector<Delivery> on_download = {{10, bytes_of("F")}};
    /// Answer to each record transmission in turn; past the end, ACK after 1 ms.
    std::vector<std::vector<Delivery>> answers;
};

/// Follows the host's stream ('x', then "@#", then records) and answers from a script.
class Target {
  public:
    explicit Target(const TargetScript& script) : script_(script) {}

    void receive(const Bytes& batch) {
        for (std::uint8_t b : batch) {
            if (phase_ == 0 && b == 'x') {
                phase_ = 1;
                answer(script_.on_wake);
            } else if (phase_ == 1 && b == '#') {
                phase_ = 2;
                answer(script_.on_download);
            } else if (phase_ == 2) {
                pending_.push_back(b);
                if (pending_.size() >= 2 &&
                    pending_.size() == 2u + (pending_[0] << 8 | pending_[1])) {
                    records.push_back(pending_);
                    pending_.clear();
                    const size_t n = records.size() - 1;
                    answer(n < script_.answers.size() ? script_.answers[n]
                                                      : std::vector<Delivery>{{1, {ACK}}});
                }
            }
        }
    }

    std::vector<Bytes> records;  ///< every record transmission, in order

  private:
    void answer(const std::vector<Delivery>& deliveries) {
        for (const Delivery& d : deliveries) ScriptedLine::get().send(d.delay_ms, d.bytes);
    }

    const TargetScript& script_;
    int phase_ = 0;
    Bytes pending_;
};

struct Outcome {
    std::string out;    ///< what the upload printed
    std::string error;  ///< the failure's message; empty on success
    std::vector<Bytes> records;
    long elapsed_ms;
};

/// Runs one upload of `firmware` (hex text) against the scripted target.
class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zentrava-fw-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        file_ = name;
    }
    void TearDown() override {
        std::remove(file_.c_str());
        quit = false;
    }

    Outcome run(const std::string& firmware, const TargetScript& script, int timeout = 30,
                long quit_at_ms = -1, long quit_after_reads = -1, long hang_up_at_ms = -1,
                long stall_at_ms = -1, long stall_ms = 0) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << firmware;
        ScriptedLine& line = ScriptedLine::get();
        line.reset();
        quit = false;
        Target target(script);
        line.target = [&](const Bytes& b) { target.receive(b); };
        line.quit_at_ms = quit_at_ms;
        line.quit_after_reads = quit_after_reads;
        line.hang_up_at_ms = hang_up_at_ms;
        line.stall_at_ms = stall_at_ms;
        line.stall_ms = stall_ms;
        const UploadOutput u = upload_captured(file_.c_str(), 115200, timeout);
        Outcome o;
        o.out = u.out;
        o.error = u.error;
        o.records = target.records;
        o.elapsed_ms = line.now_ms;
        // Every way out leaves the port closed.
        EXPECT_FALSE(line.is_open);
        EXPECT_EQ(line.opens, line.closes);
        line.target = nullptr;
        return o;
    }

    std::string file_;
};

const std::string kOpened = "Serial device /dev/ttySCRIPT opened...\n";
const std::string kSyncing = "Syncing with the Brontevalk device...\n";
const std::string kDone = "Transferring... 100% done.\nTarget updated successfully.\n";

std::string progress(std::initializer_list<int> percents) {
    std::string s;
    for (int p : percents) s += "Transferring... " + std::to_string(p) + "% done.\n";
    return s;
}

TEST_F(UploadTest, OneRecordInTheOrderOfSteps) {
    const Bytes r{0x00, 0x02, 0x11, 0x22};
    const Outcome o = run(hex({r}), TargetScript{});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, kOpened + kSyncing + progress({0}) + kDone);
    const std::vector<std::string> expected = {"Check",
                                               "Open",
                                               "Sleep(5000)",
                                               "PurgeAll",
                                               "Write(1)",
                                               "WaitForWrites",
                                               "WaitForReads(2000)",  // the announcement
                                               "Sleep(500)",
                                               "PurgeReads",
                                               "Write(2)",
                                               "WaitForWrites",
                                               "Sleep(250)",
                                               "WaitForReads(2000)",  // 'F'
                                               "Sleep(500)",
                                               "Write(4)",
                                               "WaitForWrites",
                                               "WaitForReads(2000)",
                                               "Close"};
    EXPECT_EQ(ScriptedLine::get().calls, expected);
    EXPECT_EQ(ScriptedLine::get().received_by_target,
              (Bytes{'x', '@', '#', 0x00, 0x02, 0x11, 0x22}));
}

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

struct TransferCase {
    const char* name;
    std::vector<Bytes> image;
    std::vector<std::vector<Delivery>> answers;
    const char* on_download;
    std::vector<int> sent;  // the record sent by each transmission, by index
    const char* error;
    std::string progress;
};

TEST_F(UploadTest, Transfer) {
    const Bytes r0{0x00, 0x02, 0x11, 0x22};  // 4 bytes on the wire
    const Bytes r1{0x00, 0x01, 0x33};        // 3 bytes
    const Bytes big = record(8, 0x44);       // 10 bytes
    const std::vector<Bytes> two = {r0, r1};
    const Bytes ack{ACK}, nak{NAK};
    const TransferCase cases[] = {
        {"ACK", two, {}, "F", {0, 1}, "", progress({0, 57})},
        {"one rejection, then ACK", two, {{{1, nak}}}, "F", {0, 0, 1}, "", progress({0, 57})},
        {"four rejections in one answer",
         two,
         {{{1, {NAK, NAK, NAK, NAK}}}},
         "F",
         {0},
         "CRC error... file damaged.",
         progress({0})},
        // The fourth arrives with the ACK to the second transmission and rejects it too.
        {"four rejections, only three waiting when the drain ends",
         two,
         {{{1, {NAK, NAK, NAK}}, {2, nak}}},
         "F",
         {0, 0, 0, 1},
         "",
         progress({0, 57, 100})},
        {"two error bytes in one answer: the record once more",
         two,
         {{{1, {NAK, 0x00}}}},
         "F",
         {0, 0, 1},
         "",
         progress({0, 57})},
        {"error bytes add up over the waits after a pause",
         two,
         {{{1, {NAK, XOFF}}, {100, {NAK, NAK, NAK}}}},
         "F",
         {0},
         "CRC error... file damaged.",
         progress({0})},
        {"XOFF, then ACK 100 ms later",
         two,
         {{{1, {XOFF}}, {100, ack}}},
         "F",
         {0, 1},
         "",
         progress({0, 57})},
        {"ACK, XOFF, then XON: acknowledged, yet sent again",
         two,
         {{{1, {ACK, XOFF}}, {100, {XON}}}},
         "F",
         {0, 0, 1},
         "",
         progress({0, 57, 100})},
        // The ACK starts the count again: the last error byte is the first of a new
        // count, and the record goes once more.
        {"three error bytes, an ACK, then one more",
         two,
         {{{1, {NAK, NAK, NAK, ACK, NAK}}}},
         "F",
         {0, 0, 1},
         "",
         progress({0, 57, 100})},
        {"ACK together with an error byte",
         two,
         {{{1, {ACK, NAK}}}},
         "F",
         {0, 0, 1},
         "",
         progress({0, 57, 100})},
        {"ignored letters move on, unacknowledged",
         two,
         {{{1, bytes_of("ABCDEFGHKX")}}},
         "F",
         {0, 1},
         "",
         progress({0})},
        {"ignored letters after a pause keep waiting",
         two,
         {{{1, {XOFF}}, {100, bytes_of("E")}, {200, ack}}},
         "F",
         {0, 1},
         "",
         progress({0, 57})},
        {"silence after a record", two, {{}}, "F", {0}, "Target is not responding.", progress({0})},
        {"silence after a pause",
         two,
         {{{1, {XOFF}}}},
         "F",
         {0},
         "Target is not responding.",
         progress({0})},
        // The first transmission's ACK then answers the second one as well.
        {"line break behind the F answers the first record",
         two,
         {},
         "F\r\n",
         {0, 0, 1},
         "",
         progress({0, 100})},
        {"a twice-acknowledged record never shows more than 100 %",
         {big, r1},
         {{{1, {ACK, XOFF}}, {100, {XON}}}},
         "F",
         {0, 0, 1},
         "",
         progress({0, 76, 100})},
        {"progress of four equal records",
         {record(23, 1), record(23, 2), record(23, 3), record(23, 4)},
         {},
         "F",
         {0, 1, 2, 3},
         "",
         progress({0, 25, 50, 75})},
        {"empty image", {}, {}, "F", {}, "", ""},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        TargetScript script;
        script.answers = c.answers;
        script.on_download = {{10, bytes_of(c.on_download)}};
        const Outcome o = run(hex(c.image), script);
        EXPECT_EQ(o.error, c.error);
        std::vector<Bytes> expected;
        for (int i : c.sent) expected.push_back(c.image[i]);
        EXPECT_EQ(o.records, expected);
        EXPECT_EQ(o.out, kOpened + kSyncing + c.progress + (o.error.empty() ? kDone : ""));
    }
}

TEST_F(UploadTest, PauseSleepsAndWaitsWithoutSending) {
    const Outcome o = run(hex({record(2, 9)}), TargetScript{{{100, bytes_of("pyr07")}},
                                                            {{10, bytes_of("F")}},
                                                            {{{1, {XOFF}}, {100, {ACK}}}}});
    EXPECT_EQ(o.error, "");
    const auto& calls = ScriptedLine::get().calls;
    const auto write = std::find(calls.begin(), calls.end(), "Write(4)");
    ASSERT_NE(write, calls.end());
    const std::vector<std::string> after(write, calls.end());
    const std::vector<std::string> expected = {"Write(4)",           "WaitForWrites",
                                               "WaitForReads(2000)", "Sleep(50)",
                                               "WaitForReads(2000)", "Close"};
    EXPECT_EQ(after, expected);
}

TEST_F(UploadTest, RecordLargerThanTheTransmitQueueGoesOutWhole) {
    const Bytes big = record(5000, 0x5A);
    const Outcome o = run(hex({big, record(1, 1)}), TargetScript{});
    EXPECT_EQ(o.error, "");
    ASSERT_EQ(o.records.size(), 2u);
    EXPECT_EQ(o.records[0], big);
    const auto& sizes = ScriptedLine::get().write_sizes;
    // 'x', '@#', the big record in two pieces, the small one.
    EXPECT_EQ(sizes, (std::vector<unsigned>{1, 2, 4096, 906, 3}));
    // The second piece follows the first without a drain between them, which would
    // leave the line idle inside the record; the drain comes once, after it.
    const auto& calls = ScriptedLine::get().calls;
    const auto first = std::find(calls.begin(), calls.end(), "Write(5002)");
    ASSERT_NE(first, calls.end());
    const auto second = std::find(first, calls.end(), "Write(906)");
    ASSERT_NE(second, calls.end());
    EXPECT_EQ(std::count(first, second, "WaitForWrites"), 0);
    EXPECT_EQ(*(second + 1), "WaitForWrites");
}

TEST_F(UploadTest, DamagedImageSendsNothing) {
    const Outcome o = run("0003AABB", TargetScript{});
    EXPECT_EQ(o.error, "Firmware file damaged!");
    EXPECT_TRUE(o.records.empty());
    EXPECT_EQ(ScriptedLine::get().received_by_target, (Bytes{'x', '@', '#'}));
}

TEST_F(UploadTest, InterruptAtEachCheckPoint) {
    const std::vector<Delivery> prompt = {{100, bytes_of("pyr07")}};
    const std::vector<Delivery> late = {{3000, bytes_of("pyr07")}};
    // Times: settle until 5000, announcement at 5100, 'F' at 5610, first record at 6350.
    const struct {
        const char* name;
        std::string firmware;
        std::vector<Delivery> on_wake;
        std::vector<std::vector<Delivery>> answers;
        long quit_at_ms, quit_after_reads;
        const char* error;
        size_t records;
        const char* last_line;
    } cases[] = {
        {"during the settle time: noticed before syncing",
         hex({record(1, 1)}),
         prompt,
         {},
         1000,
         -1,
         "Terminated by user!",
         0,
         "Serial device /dev/ttySCRIPT opened..."},
        {"during an attempt's wait",
         hex({record(1, 1)}),
         late,
         {},
         6000,
         -1,
         "Terminated by user!",
         0,
         "Syncing with the Brontevalk device..."},
        {"during the announcement's drain",
         hex({record(1, 1)}),
         prompt,
         {},
         -1,
         2,
         "Terminated by user!",
         0,
         "Syncing with the Brontevalk device..."},
        {"after synchronisation: noticed at the load",
         hex({record(1, 1)}),
         prompt,
         {},
         5300,
         -1,
         "Terminated by user!",
         0,
         "Syncing with the Brontevalk device..."},
        {"during a pause in the transfer",
         hex({record(1, 1), record(1, 2)}),
         prompt,
         {{{1, {XOFF}}, {1000, {ACK}}}},
         6380,
         -1,
         "Terminated by user!",
         1,
         "Transferring... 0% done."},
        // The pause's wait is over before the interrupt is looked at; a target that
        // says nothing more must not turn the interrupt into a silent target.
        {"during a pause, the target silent after it",
         hex({record(1, 1), record(1, 2)}),
         prompt,
         {{{1, {XOFF}}}},
         6380,
         -1,
         "Terminated by user!",
         1,
         "Transferring... 0% done."},
        {"during the answer's drain",
         hex({record(1, 1), record(1, 2)}),
         prompt,
         {},
         -1,
         7,
         "Terminated by user!",
         1,
         "Transferring... 0% done."},
        {"after synchronisation with an empty image: not noticed",
         "",
         prompt,
         {},
         5300,
         -1,
         "",
         0,
         "Target updated successfully."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetScript script;
        script.on_wake = c.on_wake;
        script.answers = c.answers;
        const Outcome o = run(c.firmware, script, 30, c.quit_at_ms, c.quit_after_reads);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.records.size(), c.records);
        ASSERT_FALSE(o.out.empty());
        const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
        EXPECT_EQ(last, std::string(c.last_line) + "\n");
    }
}

// A line that dies (an adapter unplugged) is reported the moment the port knows, with
// the system's reason, not after the answer time or the whole synchronisation timeout.
// Times: settle until 5000, announcement at 5100, 'F' read at 5850, first record at 6350.
TEST_F(UploadTest, ADeadLineIsReportedAtOnceWithItsCause) {
    const std::string waiting = "WaitForReads(): WIN32 WaitForSingleObject() failed: ";
    const struct {
        const char* name;
        std::vector<Delivery> on_wake;
        std::vector<std::vector<Delivery>> answers;
        long hang_up_at_ms;
        std::string error;
        long elapsed_ms;
    } cases[] = {
        {"while waiting for the announcement", {}, {}, 6000, waiting + "Input/output error", 6000},
        {"right after the announcement, which still counts",
         {{100, bytes_of("pyr07")}},
         {},
         5100,
         "PurgeReads(): WIN32 PurgeComm() failed: Input/output error",
         5600},
        {"before the first record",
         {{100, bytes_of("pyr07")}},
         {},
         6000,
         "WaitForWrites(): WIN32 FlushFileBuffers() failed: Input/output error",
         6350},
        {"instead of an answer",
         {{100, bytes_of("pyr07")}},
         {{}},
         6400,
         waiting + "Input/output error",
         6400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetScript script;
        script.on_wake = c.on_wake;
        script.answers = c.answers;
        const Outcome o =
            run(hex({record(1, 1), record(1, 2)}), script, 30, -1, -1, c.hang_up_at_ms);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.elapsed_ms, c.elapsed_ms);
    }
}

TEST_F(UploadTest, DeviceVerdictsAndOpenFailure) {
    const struct {
        int check;
        int open;
        const char* error;
    } cases[] = {
        {SP_CHECK_NOT_TTY, 0, "Not a tty device!"},
        {SP_CHECK_NOT_FOUND, 0, "Device not found!"},
        {SP_CHECK_ACCESS_DENIED, 0, "Access denied or device in use!"},
        {SP_CHECK_ACCESS_ERROR, 0, "Device access error!"},
        {SP_ERR_INVALID_ARG, 0, "Check(): Invalid argument"},
        {SP_CHECK_OK, SP_ERR_INVALID_ARG, "Open(): Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::ofstream(file_, std::ios::trunc) << hex({record(1, 1)});
        ScriptedLine& line = ScriptedLine::get();
        line.reset();
        line.check_result = c.check;
        line.open_result = c.open;
        const UploadOutput u = upload_captured(file_.c_str(), 9600, 30);
        EXPECT_EQ(u.error, c.error);
        EXPECT_EQ(u.out, "");
        EXPECT_TRUE(line.received_by_target.empty());
    }
}

// Through the front end: a timeout that is no number gives one attempt.
TEST_F(UploadTest, NonNumericTimeoutThroughTheFrontEnd) {
    std::ofstream(file_) << hex({record(1, 1)});
    ScriptedLine::get().reset();
    std::string dev = "/dev/ttySCRIPT";
    std::string prog = "zentrava", rate = "115200", timeout = "abc";
    char* argv[] = {prog.data(), file_.data(), dev.data(), rate.data(), timeout.data(), nullptr};
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = zentrava_main(5, argv); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ScriptedLine::get().now_ms, 7001);
    const std::string tail = kOpened + kSyncing + "\n*** Failed ***\nTarget is not responding.\n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
