// Booting the QEMU guest of the real-driver tests (tests/qemu/) for one scenario, and
// what it showed: shared by the tests and the benchmark that measures the efficiency
// over real drivers.
#ifndef ZENTRAVA_TESTS_QEMU_GUEST_H
#define ZENTRAVA_TESTS_QEMU_GUEST_H

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

void PrintTo(const Scenario& s, std::ostream* os);

/// An upload of the sample through `driver` at `baud`; `whole`: the simulator ends
/// once the whole image is in.
Scenario upload(const std::string& name, Driver driver, int baud,
                std::vector<std::string> simulator = {}, bool whole = true);

/// An upload through the adapter, unplugged when the guest's console or the simulator
/// prints a line that starts with `console_line` or `simulator_line`.
Scenario unplugged(const std::string& name, const std::string& console_line,
                   const std::string& simulator_line, std::vector<std::string> simulator = {});

/// Over cdc_acm: `unplug` or `reset` at a step of the simulator in the guest.
Scenario native_usb(const std::string& name, const std::string& unplug = "",
                    const std::string& reset = "", int announce_delay = 0);

/// What one guest boot showed.
struct GuestRun {
    std::string console;           ///< every "ZT" line the guest printed, and the kernel's ("K| ")
    std::string simulator;         ///< the simulator's whole output
    bool finished = false;         ///< the guest said "done"
    double unplug_to_report = -1;  ///< seconds, when unplugged
    double seconds = 0;

    bool has(const std::string& text) const { return console.find(text) != std::string::npos; }
    /// Whether one line the kernel logged holds every one of `parts`.
    bool kernel_logged(std::initializer_list<const char*> parts) const {
        std::istringstream in(console);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("K| ", 0) == 0 &&
                std::all_of(parts.begin(), parts.end(),
                            [&](const char* p) { return line.find(p) != std::string::npos; })) {
                return true;
            }
        }
        return false;
    }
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

/// Why the guest cannot run here, or "".
std::string missing();

/// Boots a guest for `s` against its own simulator and follows it to the end.
GuestRun boot(const Scenario& s);

#endif
