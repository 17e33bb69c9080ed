// Which lines the port offers, and how it describes them, the same on every platform.
#include <gtest/gtest.h>

#include "serport_os.h"

namespace {

// The io_chunk values equal the bit rate divided by 1800, rounded down but at least 1, whatever
// the mode: 9600 gives 5, 38400 gives 21, and 600 gives 1 rather than 0. Mode letters count in
// either case.
TEST(DescribeLine, OfferedLines) {
    const struct {
        int bitrate;
        const char* mode;
        int data_bits;
        Parity parity;
        int stop_bits;
        unsigned io_chunk;
    } cases[] = {
        {110, "8N1", 8, Parity::none, 1, 1},      {300, "8n2", 8, Parity::none, 2, 1},
        {2400, "7E1", 7, Parity::even, 1, 1},     {4800, "7e2", 7, Parity::even, 2, 2},
        {9600, "6O1", 6, Parity::odd, 1, 5},      {19200, "6o2", 6, Parity::odd, 2, 10},
        {38400, "8N1", 8, Parity::none, 1, 21},   {57600, "8N1", 8, Parity::none, 1, 32},
        {115200, "8N1", 8, Parity::none, 1, 64},  {230400, "8N1", 8, Parity::none, 1, 128},
        {460800, "8N1", 8, Parity::none, 1, 256}, {600, "8N1", 8, Parity::none, 1, 1},
        {1200, "8N1", 8, Parity::none, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitrate) + " " + c.mode);
        const std::optional<LineDesc> line = describe_line(c.bitrate, c.mode);
        // Stops here on an empty result, which the lines below must not dereference.
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->bitrate, c.bitrate);
        EXPECT_EQ(line->data_bits, c.data_bits);
        EXPECT_EQ(line->parity, c.parity);
        EXPECT_EQ(line->stop_bits, c.stop_bits);
        EXPECT_EQ(line->io_chunk, c.io_chunk);
    }
}

// Each case has one fault: a bad rate comes with a good mode, and a bad mode with 9600, which is
// offered. The mode must match to its end, so "8N1 " with a trailing space is refused.
TEST(DescribeLine, RefusedLines) {
    const struct {
        int bitrate;
        const char* mode;
    } cases[] = {
        {14400, "8N1"}, {0, "8N1"},     {-9600, "8N1"}, {921600, "8N1"}, {9600, "5N1"},
        {9600, "9N1"},  {9600, "8X1"},  {9600, "8M1"},  {9600, "8N3"},   {9600, "8N0"},
        {9600, "8N"},   {9600, "8N1 "}, {9600, ""},     {9600, nullptr},
    };
    for (const auto& c : cases) {
        // A null mode is replaced for the trace only, as a std::string cannot be built from it;
        // describe_line still gets the null.
        SCOPED_TRACE(std::to_string(c.bitrate) + " " + (c.mode ? c.mode : "(null)"));
        EXPECT_FALSE(describe_line(c.bitrate, c.mode).has_value());
    }
}

}  // namespace
