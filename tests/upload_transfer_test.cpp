// The upload sending the image's records: the target's answers to each, its pauses, and
// records larger than the port's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scripted_port.h"
#include "upload_test_support.h"

namespace upload_test {
namespace {

struct TransferCase {
    const char* name;
    std::vector<Bytes> image;
    // Indexed by transmission, not by record: a record sent again uses up the next entry.
    std::vector<std::vector<Delivery>> answers;
    const char* on_download;
    std::vector<int> sent;  // the record sent by each transmission, by index
    const char* error;
    // Only the lines between kSyncing and kDone, which brings the final 100 % itself.
    std::string progress;
};

// The rules these cases pin down: a NAK or another error byte has the record sent again; four of
// them in the answer to one transmission, the waits after a pause included, end the upload; an ACK
// in between starts the count again. XOFF pauses and then waits on without sending, and silence
// for a whole wait ends the upload. The ignored letters count neither as ACK nor as error.
TEST_F(UploadTest, Transfer) {
    // Progress is the acknowledged bytes, length fields included, over the image's: r0 out of r0
    // and r1 is 4 of 7, cut to 57 %. An r0 acknowledged twice makes 8 of 7, shown as 100.
    const Bytes r0{0x00, 0x02, 0x11, 0x22};  // 4 bytes on the wire
    const Bytes r1{0x00, 0x01, 0x33};        // 3 bytes
    // With r1 the image has 13 bytes: one ACK gives 10 of 13, 76 %, and a second one 20 of 13,
    // held at 100.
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
        // {0, 0, 1} becomes r0, r0, r1. Comparing the whole lists checks order, number and content
        // of the transmissions at once.
        for (int i : c.sent) expected.push_back(c.image[i]);
        EXPECT_EQ(o.records, expected);
        EXPECT_EQ(o.out, kOpened + kSyncing + c.progress + (o.error.empty() ? kDone : ""));
    }
}

TEST_F(UploadTest, PauseSleepsAndWaitsWithoutSending) {
    // Sets TargetScript's fields in their order: on_wake, on_download, answers. XOFF comes 1 ms
    // after the record and ACK after 100 ms, so once the 50 ms sleep is over a second wait is
    // needed to get it.
    const Outcome o = run(hex({record(2, 9)}), TargetScript{{{100, bytes_of("pyr07")}},
                                                            {{10, bytes_of("F")}},
                                                            {{{1, {XOFF}}, {100, {ACK}}}}});
    EXPECT_EQ(o.error, "");
    const auto& calls = ScriptedLine::get().calls;
    // The record is 2 length bytes and 2 of data, so Write(4) is its transmission; what stands
    // before it is synchronisation.
    const auto write = std::find(calls.begin(), calls.end(), "Write(4)");
    ASSERT_NE(write, calls.end());
    const std::vector<std::string> after(write, calls.end());
    // One Write and two waits: the pause must not send the record again.
    const std::vector<std::string> expected = {"Write(4)",           "WaitForWrites",
                                               "WaitForReads(2000)", "Sleep(50)",
                                               "WaitForReads(2000)", "Close"};
    EXPECT_EQ(after, expected);
}

TEST_F(UploadTest, RecordLargerThanTheTransmitQueueGoesOutWhole) {
    // 5000 bytes and the length make 5002, of which the first write takes 4096; the other 906 need
    // a second.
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
    // The call list names what was asked for, write_sizes what the port took: Write(5002) is the
    // call that took 4096.
    const auto first = std::find(calls.begin(), calls.end(), "Write(5002)");
    ASSERT_NE(first, calls.end());
    const auto second = std::find(first, calls.end(), "Write(906)");
    ASSERT_NE(second, calls.end());
    EXPECT_EQ(std::count(first, second, "WaitForWrites"), 0);
    EXPECT_EQ(*(second + 1), "WaitForWrites");
}

// The length 0003 promises three bytes and only AA and BB follow. The target still gets 'x' and
// "@#", because the image is refused only after the download command, but no byte of a record.
TEST_F(UploadTest, DamagedImageSendsNothing) {
    const Outcome o = run("0003AABB", TargetScript{});
    EXPECT_EQ(o.error, "Firmware file damaged!");
    EXPECT_TRUE(o.records.empty());
    EXPECT_EQ(ScriptedLine::get().received_by_target, (Bytes{'x', '@', '#'}));
}

}  // namespace
}  // namespace upload_test
