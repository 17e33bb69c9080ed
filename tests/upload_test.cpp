// The upload's conversation with the target, over the scripted line in virtual time: its
// steps in order, and the ways it stops short (interrupts, a dead line, the device refused).
// Synchronisation and the transfer have files of their own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "scripted_port.h"
#include "serport.h"
#include "upload_test_support.h"
#include "zentrava.h"

namespace upload_test {
namespace {

// The list below is the port's whole call trace, so an added, lost or moved call fails the test.
// Each Write is followed by its WaitForWrites, and PurgeReads stands before Write(2), so that what
// the target said behind its announcement is gone when its answer is awaited.
TEST_F(UploadTest, OneRecordInTheOrderOfSteps) {
    // A two-byte length, highest byte first, then that many bytes: 0x0002 and two more, hence
    // Write(4).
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

TEST_F(UploadTest, InterruptAtEachCheckPoint) {
    const std::vector<Delivery> prompt = {{100, bytes_of("pyr07")}};
    // Sent 3000 ms after the 'x' at 5000, this would arrive at 8000, outside the first wait of
    // 5000 to 7000, so the interrupt at 6000 finds the host still waiting.
    const std::vector<Delivery> late = {{3000, bytes_of("pyr07")}};
    // Times: settle until 5000, announcement at 5100, 'F' at 5610, first record at 6350.
    const struct {
        const char* name;
        std::string firmware;
        std::vector<Delivery> on_wake;
        std::vector<std::vector<Delivery>> answers;
        // -1 switches either trigger off. 1000 lies in the settle sleep and 5300 in the 500 ms
        // sleep after the announcement. For 6380, the record goes out at 6350, its XOFF arrives at
        // 6351 and the pause sleeps 50 ms until 6401, so the interrupt falls inside it.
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
        // The search starts in front of the closing line break and so finds the one that ends the
        // line before. If there is a single line, rfind() returns npos, and npos + 1 wraps to 0,
        // which takes the whole output.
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
        // One empty entry makes the target silent on the first record; an empty list would have it
        // acknowledge each record after 1 ms.
        std::vector<std::vector<Delivery>> answers;
        long hang_up_at_ms;
        std::string error;
        // A wait ends at the very moment the line dies, 6000 or 6400. A sleep does not notice:
        // dead at 5100, the line is reported by the PurgeReads after the 500 ms sleep, at 5600;
        // dead at 6000, by the first record's WaitForWrites at 6350, when the sleep begun at 5850
        // is over.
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

// The check's verdicts have messages of their own; a result that is none of them is reported as a
// failed call, with the call's name. The result of Open() decides only in the last case, where the
// check passes.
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
        // The two results have to be set after reset(). run() calls reset() itself just before its
        // upload and leaves no place to set them, so the file and the upload are handled here
        // directly.
        line.reset();
        line.check_result = c.check;
        line.open_result = c.open;
        const UploadOutput u = upload_captured(file_.c_str(), 9600, 30);
        EXPECT_EQ(u.error, c.error);
        // With the port not opened, the "opened" line must not appear, nor a single byte reach the
        // target.
        EXPECT_EQ(u.out, "");
        EXPECT_TRUE(line.received_by_target.empty());
    }
}

// Through the front end: a timeout that is no number gives one attempt.
TEST_F(UploadTest, NonNumericTimeoutThroughTheFrontEnd) {
    std::ofstream(file_) << hex({record(1, 1)});
    ScriptedLine::get().reset();
    std::string dev = "/dev/ttySCRIPT";
    // argv wants writable, null-terminated text, which data() of a std::string gives and a literal
    // does not. The nullptr closes the list as it does for main() and is not in the count of 5.
    std::string prog = "zentrava", rate = "115200", timeout = "abc";
    char* argv[] = {prog.data(), file_.data(), dev.data(), rate.data(), timeout.data(), nullptr};
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = zentrava_main(5, argv); });
    EXPECT_EQ(rc, -1);
    // 5000 ms of settling, one attempt of 2000 and the last look of 1, the same as for a timeout
    // of 0. This test attaches no target, so the 'x' goes unanswered.
    EXPECT_EQ(ScriptedLine::get().now_ms, 7001);
    const std::string tail = kOpened + kSyncing + "\n*** Failed ***\nTarget is not responding.\n\n";
    // Without this the subtraction below would wrap for short output. Only the end is compared, so
    // whatever the front end prints before the upload does not matter.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
}  // namespace upload_test
