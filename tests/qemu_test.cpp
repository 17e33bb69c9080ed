// The program on real Linux serial drivers: inside a QEMU guest (tests/qemu/), on the
// 8250 UART and on an FTDI adapter (ftdi_sio over xHCI), whose emulated lines lead to
// the target simulator's pseudo-terminal on this side. What a pseudo-terminal cannot
// show is seen here: a driver that keeps (or drops) the settings Open asks for, the
// modem lines, a transmitter with buffers of its own, an adapter that is unplugged.
//
// QEMU does not keep the pace of a line: the simulator does (--baud) where timing is
// the point. The guest runs one scenario per boot; tests/qemu/prepare.sh makes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "qemu_guest.h"
#include "skip.h"

namespace {

class RealDrivers : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        const std::string why = missing();
        if (!why.empty()) ZENTRAVA_SKIP_OR_FAIL(why);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("scenario \"%s\": the guest's console:\n%s\nthe simulator:\n%s\n",
                        GetParam().name.c_str(), run_.console.c_str(), run_.simulator.c_str());
        }
    }
    GuestRun run_;
};

std::string name_of(const ::testing::TestParamInfo<Scenario>& info) {
    std::string n;
    for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

const std::string kSuccess = "Transferring... 100% done.\nTarget updated successfully.\n";

// A whole upload: the image arrives whole, the line gets its settings back, and on the
// 8250 the driver showed DTR and RTS up while the program had the port.
using Uploads = RealDrivers;
TEST_P(Uploads, TheImageArrivesWholeAndTheLineIsGivenBack) {
    run_ = boot(GetParam());
    ASSERT_TRUE(run_.finished);
    EXPECT_TRUE(run_.has("ZT: exit 0"));
    EXPECT_TRUE(ends_with(run_.program(), kSuccess));
    EXPECT_NE(run_.simulator.find("image received whole"), std::string::npos);
    EXPECT_TRUE(run_.has("ZT: stty same"));
    // The driver's own settings too: low latency and the closing wait, which the
    // program turns off while it holds the line.
    EXPECT_TRUE(run_.has("ZT: serial same: flags"));
    if (GetParam().driver == Driver::uart8250) {
        EXPECT_TRUE(run_.has("RTS|DTR"));
    }
    std::printf("%s: %.1f s\n", GetParam().name.c_str(), run_.seconds);
}
INSTANTIATE_TEST_SUITE_P(Qemu, Uploads,
                         ::testing::Values(upload("8250 at 115200", Driver::uart8250, 115200),
                                           upload("8250 at 9600", Driver::uart8250, 9600),
                                           upload("ftdi at 115200", Driver::ftdi, 115200),
                                           upload("ftdi at 9600", Driver::ftdi, 9600)),
                         name_of);

// The target's faults over the adapter end as they do on a pseudo-terminal.
using AdapterFaults = RealDrivers;
TEST_P(AdapterFaults, EndAsOnAPseudoTerminal) {
    const Scenario& s = GetParam();
    run_ = boot(s);
    ASSERT_TRUE(run_.finished);
    const bool silent = s.name.find("silence") != std::string::npos;
    EXPECT_TRUE(
        ends_with(run_.program(), silent ? failure("Target is not responding.") : kSuccess));
    EXPECT_TRUE(run_.has(silent ? "ZT: exit 255" : "ZT: exit 0"));
    EXPECT_TRUE(run_.has("ZT: stty same"));
    EXPECT_TRUE(run_.has("ZT: serial same: flags"));
}
INSTANTIATE_TEST_SUITE_P(
    Qemu, AdapterFaults,
    ::testing::Values(upload("ftdi rejection", Driver::ftdi, 115200, {"--reject", "2:15"}),
                      upload("ftdi pause", Driver::ftdi, 115200, {"--pause", "3:300"}),
                      upload("ftdi silence", Driver::ftdi, 115200, {"--silent", "4"}, false)),
    name_of);

// The adapter pulled out in each phase: one report, and soon. In the settle, which is
// not cut short, the report comes when the settle ends.
using Unplug = RealDrivers;
TEST_P(Unplug, IsReportedOnceAndSoon) {
    const Scenario& s = GetParam();
    run_ = boot(s);
    ASSERT_TRUE(run_.finished);
    EXPECT_TRUE(run_.has("ZT: exit 255"));
    const std::string out = run_.program();
    EXPECT_EQ(reports(out), 1u);
    ASSERT_GE(run_.unplug_to_report, 0) << "no unplug, or no report after it";
    const bool settle = s.name.find("settle") != std::string::npos;
    // Under QEMU's xHCI, an unplug that comes while the driver waits on a control
    // transfer (ftdi_sio asks the adapter whether its transmitter is empty while the
    // program drains) reaches the guest only once the USB core gives that transfer up,
    // after its 5 s; the kernel then logs the time-out, and the report comes with it.
    const bool control_timed_out = run_.kernel_logged({"ftdi_sio", ": -110"});
    EXPECT_LT(run_.unplug_to_report, (settle ? 5.0 + 3.0 : 3.0) + (control_timed_out ? 5.0 : 0.0))
        << run_.console;
    // The kernel's reason, never a silent target.
    EXPECT_TRUE(out.find("Input/output error") != std::string::npos ||
                out.find("No such device") != std::string::npos ||
                (control_timed_out && out.find("Connection timed out") != std::string::npos))
        << out << run_.console;
    EXPECT_EQ(out.find("Target is not responding."), std::string::npos) << out;
    std::printf("%s: reported %.2f s after the unplug: %s", s.name.c_str(), run_.unplug_to_report,
                out.substr(out.find("*** Failed ***") + 15).c_str());
}
INSTANTIATE_TEST_SUITE_P(
    Qemu, Unplug,
    ::testing::Values(
        unplugged("unplug in the settle", "ZT| Serial device /dev/ttyUSB0 opened...", ""),
        unplugged("unplug during synchronisation", "", "zentrava-target: event wake",
                  {"--announce-delay", "3000"}),
        unplugged("unplug after the download answer", "", "zentrava-target: event download"),
        unplugged("unplug in the middle of the transfer", "", "zentrava-target: event record 3")),
    name_of);

// A board with native USB (CDC-ACM), as most boards with their own USB loader present
// themselves: the kernel's serial gadget plays the device, inside the guest. A whole
// upload gives the line back; a cable pulled (the gadget's soft disconnect) during the
// synchronisation or in the middle of the transfer, or a target that resets there, is
// one report with the kernel's reason, within a second.
using NativeUsb = RealDrivers;
TEST_P(NativeUsb, UploadsOrReportsTheCableAtOnce) {
    const Scenario& s = GetParam();
    run_ = boot(s);
    ASSERT_TRUE(run_.finished);
    const std::string out = run_.program();
    if (s.guest_unplug.empty() && s.guest_reset.empty()) {
        EXPECT_TRUE(run_.has("ZT: exit 0"));
        EXPECT_TRUE(ends_with(out, kSuccess)) << out;
        EXPECT_NE(run_.simulator.find("image received whole"), std::string::npos) << run_.simulator;
        EXPECT_TRUE(run_.has("ZT: stty same"));
        EXPECT_TRUE(run_.has("ZT: serial same: flags"));
        return;
    }
    EXPECT_TRUE(run_.has("ZT: exit 255"));
    EXPECT_EQ(reports(out), 1u) << out;
    EXPECT_TRUE(out.find("Input/output error") != std::string::npos ||
                out.find("No such device") != std::string::npos)
        << out;
    EXPECT_EQ(out.find("Target is not responding."), std::string::npos) << out;
    const double unplugged = run_.guest_time("unplugged"), reported = run_.guest_time("report");
    ASSERT_GE(unplugged, 0);
    ASSERT_GE(reported, 0);
    EXPECT_LT(reported - unplugged, 1.0);
    std::printf("%s: reported %.2f s after the cable went: %s", s.name.c_str(),
                reported - unplugged, out.substr(out.find("*** Failed ***") + 15).c_str());
}
INSTANTIATE_TEST_SUITE_P(
    Qemu, NativeUsb,
    ::testing::Values(native_usb("cdc_acm upload"),
                      native_usb("cdc_acm unplug during synchronisation", "wake", "", 3000),
                      native_usb("cdc_acm unplug in the middle of the transfer", "record3"),
                      native_usb("cdc_acm target reset in the middle of the transfer", "",
                                 "record3")),
    name_of);

// Line control on the real UART, through the port's own interface.
using PortChecks = RealDrivers;
TEST_P(PortChecks, AllPass) {
    run_ = boot(GetParam());
    ASSERT_TRUE(run_.finished);
    std::printf("%s", run_.console.c_str());  // each check, by name
    EXPECT_TRUE(run_.has(" passed, 0 failed")) << run_.console;
    EXPECT_FALSE(run_.has("ZT: FAIL")) << run_.console;
}
Scenario port_checks() {
    Scenario s = upload("8250 line control", Driver::uart8250, 9600, {}, false);
    s.mode = "portcheck";
    return s;
}
INSTANTIATE_TEST_SUITE_P(Qemu, PortChecks, ::testing::Values(port_checks()), name_of);

// Two guests at once, each with its own simulator.
using TwoAtOnce = RealDrivers;
TEST_P(TwoAtOnce, BothSucceed) {
    GuestRun runs[2];
    std::thread other([&] { runs[1] = boot(GetParam()); });
    runs[0] = boot(GetParam());
    other.join();
    for (const GuestRun& r : runs) {
        EXPECT_TRUE(r.has("ZT: exit 0")) << r.console;
        EXPECT_NE(r.simulator.find("image received whole"), std::string::npos) << r.simulator;
    }
    run_ = runs[0];
}
INSTANTIATE_TEST_SUITE_P(Qemu, TwoAtOnce,
                         ::testing::Values(upload("two 8250 uploads", Driver::uart8250, 115200)),
                         name_of);

}  // namespace
