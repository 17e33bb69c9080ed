// The QEMU guest of the real-driver tests: one boot per scenario. The program runs
// inside it on real Linux serial drivers (tests/qemu/), on the
// 8250 UART and on an FTDI adapter (ftdi_sio over xHCI), whose emulated lines lead to
// the target simulator's pseudo-terminal on this side. What a pseudo-terminal cannot
// show is seen here: a driver that keeps (or drops) the settings Open asks for, the
// modem lines, a transmitter with buffers of its own, an adapter that is unplugged.
//
// QEMU does not keep the pace of a line: the simulator does (--baud) where timing is
// the point. The guest runs one scenario per boot; tests/qemu/prepare.sh makes it.
#include "qemu_guest.h"

#include <fcntl.h>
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

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kDir = ZENTRAVA_QEMU_DIR;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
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

/// One of the two guests that may run at a time, across every test process: each
/// boot holds a lock on one of two files for its whole run. The wait for one is
/// bounded (held() false after it), so that a stuck guest elsewhere fails this run
/// instead of hanging it.
class GuestSlot {
  public:
    GuestSlot() {
        const auto deadline = Clock::now() + seconds(300);
        while (Clock::now() < deadline) {
            for (int slot = 0; slot < 2; ++slot) {
                fd_ = open((kDir + "/slot-" + std::to_string(slot)).c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
                if (fd_ >= 0) close(fd_);
                fd_ = -1;
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
    }
    ~GuestSlot() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    GuestSlot(const GuestSlot&) = delete;
    GuestSlot& operator=(const GuestSlot&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

/// Why the guest cannot run here, or "".
std::string missing() {
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
        return "qemu-system-x86_64 is not installed (tests/qemu/prepare.sh installs it)";
    }
    struct stat st {};
    if (stat((kDir + "/vmlinux").c_str(), &st) != 0 || stat((kDir + "/initrd.img").c_str(), &st)) {
        return "no guest in " + kDir + " (run tests/qemu/prepare.sh)";
    }
    return "";
}

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

/// An upload of the sample through `driver` at `baud`; `whole`: the simulator ends
/// once the whole image is in.
Scenario upload(const std::string& name, Driver driver, int baud,
                std::vector<std::string> simulator, bool whole) {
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
                   const std::string& simulator_line, std::vector<std::string> simulator) {
    Scenario s = upload(name, Driver::ftdi, 115200, std::move(simulator), false);
    s.unplug_on_console = console_line;
    s.unplug_on_simulator = simulator_line;
    return s;
}

/// Over cdc_acm: `unplug` or `reset` at a step of the simulator in the guest.
Scenario native_usb(const std::string& name, const std::string& unplug, const std::string& reset,
                    int announce_delay) {
    Scenario s = upload(name, Driver::cdc_acm, 115200, {}, false);
    s.guest_unplug = unplug;
    s.guest_reset = reset;
    s.announce_delay = announce_delay;
    return s;
}

/// Boots a guest for `s` against its own simulator and follows it to the end.
GuestRun boot(const Scenario& s) {
    GuestSlot slot;
    if (!slot.held()) {
        GuestRun none;
        none.console = "ZT: no guest slot came free within 300 s\n";
        return none;
    }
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
                                     kDir + "/vmlinux",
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
            // The kernel's own complaints (the console is quiet but for errors and
            // warnings) are kept too: they tell what the driver went through.
            if (l.rfind("[", 0) == 0) {
                run.console += "K| " + l + "\n";
                continue;
            }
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
        // Where its verdict on the image counts, it is let end by itself (QEMU has
        // closed its end of the line, or the last record is in): a stop sent at once
        // can reach it before it sees either, on a machine fast at this point, and
        // hides the verdict. Elsewhere it may be waiting on a line QEMU still holds.
        run.simulator = s.expect_records ? sim->finish_within(seconds(10)) : sim->finish(true);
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
