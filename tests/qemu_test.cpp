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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "skip.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kDir = ZENTRAVA_QEMU_DIR;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/// Why the guest cannot run here, or "".
std::string missing() {
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
        return "qemu-system-x86_64 is not installed (tests/qemu/prepare.sh installs it)";
    }
    struct stat st {};
    if (stat((kDir + "/vmlinuz").c_str(), &st) != 0 || stat((kDir + "/initrd.img").c_str(), &st)) {
        return "no guest in " + kDir + " (run tests/qemu/prepare.sh)";
    }
    return "";
}

/// QEMU's monitor, for unplugging the adapter.
class Monitor {
  public:
    explicit Monitor(const std::string& path) : path_(path) {}
    ~Monitor() {
        if (fd_ >= 0) close(fd_);
    }
    /// Removes the device `id`; true once the guest has let it go (DEVICE_DELETED).
    bool unplug(const std::string& id) {
        if (!connect_once()) return false;
        send("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + id + "\"}}");
        return wait_for("DEVICE_DELETED", seconds(10));
    }

  private:
    bool connect_once() {
        if (fd_ >= 0) return true;
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        if (!wait_for("QMP", seconds(5))) return false;
        send("{\"execute\":\"qmp_capabilities\"}");
        return wait_for("return", seconds(5));
    }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        [[maybe_unused]] ssize_t n = write(fd_, line.data(), line.size());
    }
    bool wait_for(const std::string& word, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const size_t at = got_.find(word);
            if (at != std::string::npos) {
                got_.erase(0, at + word.size());
                return true;
            }
            timeval tv{0, 20000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) got_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    std::string path_;
    int fd_ = -1;
    std::string got_;
};

/// The 8250 UART, an FTDI adapter on ftdi_sio, or a board with native USB: the kernel's
/// serial gadget on dummy_hcd, seen by cdc-acm as /dev/ttyACM0, with the simulator on
/// the gadget's side inside the guest.
enum class Driver { uart8250, ftdi, cdc_acm };

struct Scenario {
    std::string name;
    Driver driver = Driver::uart8250;
    std::string mode = "upload";
    int baud = 115200;
    std::vector<std::string> simulator;  ///< besides the defaults below
    bool expect_records = true;          ///< the simulator ends after the whole image
    /// When to unplug the adapter: a guest console line, or a simulator line, that
    /// starts so; "" for no unplug.
    std::string unplug_on_console, unplug_on_simulator;
    /// cdc_acm: the guest's own soft disconnect ("wake", "record3"), for good or for
    /// half a second (a reset); the announcement's delay in ms.
    std::string guest_unplug, guest_reset;
    int announce_delay = 0;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

/// An upload of the sample through `driver` at `baud`; `whole`: the simulator ends
/// once the whole image is in.
Scenario upload(const std::string& name, Driver driver, int baud,
                std::vector<std::string> simulator = {}, bool whole = true) {
    Scenario s;
    s.name = name;
    s.driver = driver;
    s.baud = baud;
    s.simulator = std::move(simulator);
    s.expect_records = whole;
    return s;
}

/// An upload through the adapter, unplugged when the guest's console or the simulator
/// prints a line that starts with `console_line` or `simulator_line`.
Scenario unplugged(const std::string& name, const std::string& console_line,
                   const std::string& simulator_line, std::vector<std::string> simulator = {}) {
    Scenario s = upload(name, Driver::ftdi, 115200, std::move(simulator), false);
    s.unplug_on_console = console_line;
    s.unplug_on_simulator = simulator_line;
    return s;
}

/// Over cdc_acm: `unplug` or `reset` at a step of the simulator in the guest.
Scenario native_usb(const std::string& name, const std::string& unplug = "",
                    const std::string& reset = "", int announce_delay = 0) {
    Scenario s = upload(name, Driver::cdc_acm, 115200, {}, false);
    s.guest_unplug = unplug;
    s.guest_reset = reset;
    s.announce_delay = announce_delay;
    return s;
}

/// What one guest boot showed.
struct GuestRun {
    std::string console;           ///< every "ZT" line the guest printed
    std::string simulator;         ///< the simulator's whole output
    bool finished = false;         ///< the guest said "done"
    double unplug_to_report = -1;  ///< seconds, when unplugged
    double seconds = 0;

    bool has(const std::string& text) const { return console.find(text) != std::string::npos; }
    /// The guest's uptime in a console line "ZT: <what> at <uptime>"; -1 if none.
    double guest_time(const std::string& what) const {
        const std::string mark = "ZT: " + what + " at ";
        const size_t at = console.find(mark);
        return at == std::string::npos ? -1 : std::atof(console.c_str() + at + mark.size());
    }
    /// The program's own output, without the prefix.
    std::string program() const {
        std::istringstream in(console);
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.rfind("ZT| ", 0) == 0) out += line.substr(4) + "\n";
            if (line == "ZT|") out += "\n";
        }
        return out;
    }
};

/// One of the two guests that may run at a time, across every test process: each
/// boot holds a lock on one of two files for its whole run.
class GuestSlot {
  public:
    GuestSlot() {
        for (;;) {
            for (int slot = 0; slot < 2; ++slot) {
                fd_ = open((kDir + "/slot-" + std::to_string(slot)).c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
                if (fd_ >= 0) close(fd_);
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
    }
    ~GuestSlot() { close(fd_); }
    GuestSlot(const GuestSlot&) = delete;
    GuestSlot& operator=(const GuestSlot&) = delete;

  private:
    int fd_ = -1;
};

/// Boots a guest for `s` against its own simulator and follows it to the end.
GuestRun boot(const Scenario& s) {
    GuestSlot slot;
    const auto start = Clock::now();
    std::vector<std::string> sim_args = {"--events", "--idle", "120"};
    if (std::find(s.simulator.begin(), s.simulator.end(), "--baud") == s.simulator.end()) {
        sim_args.insert(sim_args.end(), {"--baud", "0"});
    }
    if (s.expect_records) {
        sim_args.insert(sim_args.end(), {"--records", std::to_string(sample_record_count())});
    }
    sim_args.insert(sim_args.end(), s.simulator.begin(), s.simulator.end());
    // Over cdc_acm the target is inside the guest; nothing on this side.
    const bool native = s.driver == Driver::cdc_acm;
    std::unique_ptr<Simulator> sim;
    if (!native) sim = std::make_unique<Simulator>(sim_args);

    char dir[] = "/tmp/zentrava-qemu-XXXXXX";
    const std::string tmp = mkdtemp(dir);
    const std::string console = tmp + "/console", qmp = tmp + "/qmp";
    const bool ftdi = s.driver == Driver::ftdi;
    std::string append =
        "console=ttyS0 panic=-1 quiet zt.mode=" + s.mode + " zt.baud=" + std::to_string(s.baud);
    if (ftdi) {
        append += " zt.usb=1 zt.dev=/dev/ttyUSB0";
    } else if (native) {
        append += " zt.usb=gadget zt.dev=/dev/ttyACM0 zt.announce_delay=" +
                  std::to_string(s.announce_delay);
        if (!s.guest_unplug.empty()) append += " zt.unplug=" + s.guest_unplug;
        if (!s.guest_reset.empty()) append += " zt.reset=" + s.guest_reset;
    } else {
        append += " zt.dev=/dev/ttyS1";
    }
    std::vector<std::string> qemu = {"-machine",
                                     "pc",
                                     "-m",
                                     "256",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     kDir + "/vmlinuz",
                                     "-initrd",
                                     kDir + "/initrd.img",
                                     "-append",
                                     append,
                                     "-chardev",
                                     "file,id=con,path=" + console,
                                     "-serial",
                                     "chardev:con",
                                     "-qmp",
                                     "unix:" + qmp + ",server,nowait"};
    if (sim) qemu.insert(qemu.end(), {"-chardev", "serial,id=c1,path=" + sim->device});
    if (native) {
        // No device of QEMU's: the guest's kernel plays both ends.
    } else if (ftdi) {
        qemu.insert(qemu.end(), {"-device", "qemu-xhci,id=xhci", "-device",
                                 "usb-serial,id=ftdi,bus=xhci.0,chardev=c1"});
    } else {
        qemu.insert(qemu.end(), {"-serial", "chardev:c1"});
    }
    Process guest("qemu-system-x86_64", qemu);
    Monitor monitor(qmp);

    GuestRun run;
    std::ifstream in;
    std::string partial, line;
    Clock::time_point unplugged{};
    bool triggered = false;
    const auto deadline = Clock::now() + seconds(150);
    auto unplug = [&] {
        triggered = true;
        if (monitor.unplug("ftdi")) unplugged = Clock::now();
    };
    while (!run.finished && Clock::now() < deadline) {
        // The guest's console, as the file grows.
        if (!in.is_open()) in.open(console);
        char buf[4096];
        for (;;) {
            in.clear();
            in.read(buf, sizeof buf);
            if (in.gcount() <= 0) break;
            partial.append(buf, static_cast<size_t>(in.gcount()));
        }
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
            std::string l = partial.substr(0, nl);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.rfind("ZT", 0) != 0 && l.rfind("ZS", 0) != 0) continue;
            run.console += l + "\n";
            if (l == "ZT: done") run.finished = true;
            if (!triggered && !s.unplug_on_console.empty() && l.rfind(s.unplug_on_console, 0) == 0)
                unplug();
            if (unplugged != Clock::time_point{} && run.unplug_to_report < 0 &&
                l == "ZT| *** Failed ***") {
                run.unplug_to_report = since(unplugged);
            }
        }
        if (!sim) std::this_thread::sleep_for(milliseconds(10));
        while (sim && sim->next_line(line, milliseconds(10))) {
            if (!triggered && !s.unplug_on_simulator.empty() &&
                line.rfind(s.unplug_on_simulator, 0) == 0) {
                unplug();
            }
        }
    }
    guest.wait(seconds(30));
    if (sim) {
        run.simulator = sim->finish(true);
    } else {
        // The simulator inside the guest printed its lines on the console.
        std::istringstream lines(run.console);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("ZS| ", 0) == 0) run.simulator += l.substr(4) + "\n";
        }
    }
    run.seconds = since(start);
    std::remove(console.c_str());
    std::remove(qmp.c_str());
    rmdir(tmp.c_str());
    return run;
}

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

// The simulator keeping the pace of a 115200 bit/s line: how close to the wire the
// program comes over each driver. A figure, printed, not a pass mark.
using Efficiency = RealDrivers;
TEST_P(Efficiency, IsReported) {
    run_ = boot(GetParam());
    ASSERT_TRUE(run_.finished);
    EXPECT_TRUE(run_.has("ZT: exit 0"));
    const size_t at = run_.simulator.find("efficiency ");
    ASSERT_NE(at, std::string::npos);
    const std::string figures = run_.simulator.substr(at, run_.simulator.find('\n', at) - at);
    std::printf("%s: %s\n", GetParam().name.c_str(), figures.c_str());
    RecordProperty("figures", figures);
}
INSTANTIATE_TEST_SUITE_P(Qemu, Efficiency,
                         ::testing::Values(upload("8250 paced at 115200", Driver::uart8250, 115200,
                                                  {"--baud", "115200"}),
                                           upload("ftdi paced at 115200", Driver::ftdi, 115200,
                                                  {"--baud", "115200"})),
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
    EXPECT_LT(run_.unplug_to_report, settle ? 5.0 + 3.0 : 3.0);
    // The kernel's reason, never a silent target.
    EXPECT_TRUE(out.find("Input/output error") != std::string::npos ||
                out.find("No such device") != std::string::npos)
        << out;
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
    EXPECT_TRUE(run_.has(" passed, 0 failed")) << run_.console;
    EXPECT_FALSE(run_.has("ZT: FAIL"));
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
