// The POSIX port's translations: modem bits to the line state, the driver's error
// counters to the status flags, bit rates to the system's speed codes.
#include "serport_posix_map.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_test_support.h"
#include "pty.h"
#include "serport.h"
#include "serport_e.h"
#include "serport_posix_sys.h"
#include "skip.h"

namespace {

TEST(PosixMapping, ModemBitsToLineState) {
    const struct {
        int modem_bits;
        int line_state;
    } cases[] = {
        {0, 0},
        {TIOCM_CTS, LINE_CTS},
        {TIOCM_DSR, LINE_DSR},
        {TIOCM_CD, LINE_DCD},
        {TIOCM_RI, LINE_RI},
        {TIOCM_CTS | TIOCM_DSR, LINE_CTS | LINE_DSR},
        {TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI, LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI},
        // Our own outputs and the other inputs are no line state.
        {TIOCM_DTR | TIOCM_RTS | TIOCM_LE | TIOCM_ST | TIOCM_SR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modem_bits);
        EXPECT_EQ(line_state_of(c.modem_bits), c.line_state);
    }
}

// A flag for each counter that moved since the previous reading; counters that did
// not move give no flag, however high they stand.
TEST(PosixMapping, ErrorCountersToComStatus) {
    const ErrorCounters before{3, 5, 7, 11, 13};
    const struct {
        const char* name;
        ErrorCounters now;
        SerPort_INFO info;  // brk, parity, framing, overrun, rx_overflow, any, valid
    } cases[] = {
        {"nothing new", before, {false, false, false, false, false, false, true}},
        {"a break", {4, 5, 7, 11, 13}, {true, false, false, false, false, true, true}},
        {"a parity error", {3, 6, 7, 11, 13}, {false, true, false, false, false, true, true}},
        {"two framing errors", {3, 5, 9, 11, 13}, {false, false, true, false, false, true, true}},
        {"an overrun", {3, 5, 7, 12, 13}, {false, false, false, true, false, true, true}},
        {"the input queue full", {3, 5, 7, 11, 14}, {false, false, false, false, true, true, true}},
        {"all at once", {4, 6, 8, 12, 14}, {true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SerPort_INFO got = com_status_of(before, c.now);
        EXPECT_EQ(std::memcmp(&got, &c.info, sizeof got), 0)
            << got.brk << got.parity << got.framing << got.overrun << got.rx_overflow
            << got.any_error << got.valid;
    }
}

// A rate the system's headers name no code for: where the codes are the rates
// themselves (macOS, the BSDs), it goes to the driver as it is, which takes or refuses
// it; elsewhere there is no code to give.
TEST(PosixMapping, BitRatesToSpeedCodes) {
    // As macOS's termios.h names them: up to 230400, each code the rate itself.
    const SpeedName literal[] = {{9600, 9600}, {115200, 115200}, {230400, 230400}};
    // As a system whose codes are numbers of their own, without 460800.
    const SpeedName coded[] = {{9600, 015}, {115200, 010002}, {230400, 010003}};
    const struct {
        const char* name;
        const SpeedName* named;
        bool codes_are_rates;
        int bitrate;
        bool found;
        speed_t code;
    } cases[] = {
        {"named, codes the rates", literal, true, 115200, true, 115200},
        {"not named, codes the rates", literal, true, 460800, true, 460800},
        {"named, codes of their own", coded, false, 230400, true, 010003},
        {"not named, codes of their own", coded, false, 460800, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        speed_t code = 0;
        EXPECT_EQ(speed_code_of(c.bitrate, c.named, 3, c.codes_are_rates, code), c.found);
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace
