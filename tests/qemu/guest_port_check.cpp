// Line control on a real UART, run inside the QEMU guest on the 8250 driver: what a
// pseudo-terminal can only refuse is seen here, in the driver's own report of its
// modem lines (/proc/tty/driver/serial) and in the terminal settings.
//
//   guest_port_check /dev/ttyS1
//   guest_port_check --serial /dev/ttyUSB0   prints the driver's serial settings
//
// Prints "PASS what" or "FAIL what: detail" per check, then "portcheck N passed,
// M failed"; the exit status is 0 when none failed.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "serport.h"

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
    ok ? ++passed : ++failed;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), ok ? "" : ": ",
                ok ? "" : detail.c_str());
    std::fflush(stdout);
}

/// The 8250 driver's line for the port, e.g. "1: uart:16550A ... RTS|DTR".
std::string driver_line(const std::string& device) {
    const std::string port = device.substr(device.find_last_not_of("0123456789") + 1) + ":";
    std::ifstream f("/proc/tty/driver/serial");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, port.size(), port) == 0) return line;
    }
    return "";
}

/// Whether the driver's line lists `signal` among its modem lines (the last field,
/// such as "RTS|CTS|DTR").
bool shows(const std::string& line, const std::string& signal) {
    const std::string lines = "|" + line.substr(line.rfind(' ') + 1) + "|";
    return lines.find("|" + signal + "|") != std::string::npos;
}

/// The terminal's settings as another descriptor sees them. A device that cannot be
/// read fails the check that asked, and reads as settings no line has (all bits set).
termios settings(const std::string& device) {
    termios t;
    std::memset(&t, 0xFF, sizeof t);
    const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    const bool read = fd >= 0 && tcgetattr(fd, &t) == 0;
    if (fd >= 0) close(fd);
    if (!read) check(false, "the settings can be read", std::strerror(errno));
    return t;
}

bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void modem_lines(SerPort& port, const std::string& dev) {
    std::string line = driver_line(dev);
    check(shows(line, "RTS") && shows(line, "DTR"), "Open raises DTR and RTS", line);
    const struct {
        const char* what;
        int (SerPort::*op)();
        const char* signal;
        bool on;
    } steps[] = {
        {"ClearDTR drops DTR", &SerPort::ClearDTR, "DTR", false},
        {"SetDTR raises DTR", &SerPort::SetDTR, "DTR", true},
        {"ClearRTS drops RTS", &SerPort::ClearRTS, "RTS", false},
        {"SetRTS raises RTS", &SerPort::SetRTS, "RTS", true},
    };
    for (const auto& s : steps) {
        const int r = (port.*s.op)();
        line = driver_line(dev);
        check(r == 0 && shows(line, s.signal) == s.on, s.what,
              "result " + std::to_string(r) + ", " + line);
    }
}

void flow_modes(SerPort& port, const std::string& dev) {
    int r = port.SetFlowRtsCts();
    termios t = settings(dev);
    check(r == 0 && (t.c_cflag & CRTSCTS) != 0 && (t.c_iflag & (IXON | IXOFF)) == 0,
          "SetFlowRtsCts sets crtscts", "result " + std::to_string(r));
    check(port.SetRTS() == SP_ERR_HW_FLOW && port.ClearRTS() == SP_ERR_HW_FLOW,
          "RTS refused under hardware flow control");
    check(port.SetDTR() == 0, "DTR still free under hardware flow control");
    r = port.SetFlowXonXoff();
    t = settings(dev);
    check(r == 0 && (t.c_cflag & CRTSCTS) == 0 &&
              (t.c_iflag & (IXON | IXOFF)) == static_cast<tcflag_t>(IXON | IXOFF),
          "SetFlowXonXoff sets ixon ixoff", "result " + std::to_string(r));
    r = port.SetFlowOff();
    t = settings(dev);
    check(r == 0 && (t.c_cflag & CRTSCTS) == 0 && (t.c_iflag & (IXON | IXOFF)) == 0,
          "SetFlowOff clears both", "result " + std::to_string(r));
    check(port.SetRTS() == 0, "RTS free again without flow control");
}

/// The driver's count `name` ("brk", "fe", ...) in its line; it shows none that is 0.
long driver_count(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + ":");
    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + name.size() + 2);
}

/// `at_open`: the driver's line when the port was opened.
void status(SerPort& port, const std::string& dev, const std::string& at_open) {
    check(port.SendBreak() == 0, "SendBreak");
    // The modem inputs as the driver reports them itself.
    const std::string line = driver_line(dev);
    const int lines = port.GetLineState();
    const int shown = (shows(line, "CTS") ? LINE_CTS : 0) | (shows(line, "DSR") ? LINE_DSR : 0) |
                      (shows(line, "CD") ? LINE_DCD : 0) | (shows(line, "RI") ? LINE_RI : 0);
    check(lines == shown, "GetLineState gives the modem inputs the driver shows",
          "result " + std::to_string(lines) + ", " + line);
    // The line errors since Open, against the driver's own counts: a flag for each
    // count that moved, none for one that did not.
    SerPort_INFO info{};
    const int r = port.GetComStatus(&info);
    const std::string after = driver_line(dev);
    auto moved = [&](const char* name) {
        return driver_count(after, name) != driver_count(at_open, name);
    };
    const bool moved_brk = moved("brk"), moved_fe = moved("fe"), moved_pe = moved("pe"),
               moved_oe = moved("oe");
    check(r == 0 && info.valid && info.brk == moved_brk && info.framing == moved_fe &&
              info.parity == moved_pe && info.overrun == moved_oe &&
              info.any_error == (moved_brk || moved_fe || moved_pe || moved_oe || info.rx_overflow),
          "GetComStatus gives the errors the driver counted",
          "result " + std::to_string(r) + ", " + after);
    SerPort_INFO again{};
    check(port.GetComStatus(&again) == 0 && again.valid && !again.any_error,
          "GetComStatus reports each error once");
    const unsigned char bytes[64] = {};
    check(port.Write(bytes, sizeof bytes) == 64 && port.WaitForWrites() == 0,
          "WaitForWrites drains through the transmitter");
}

}  // namespace

/// The driver's own settings of the line (TIOCGSERIAL) that the program may change for
/// as long as it holds it, on one line, for the guest to compare before and after.
int print_serial(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial_struct ss{};
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        std::printf("unreadable: %s\n", std::strerror(errno));
        return 1;
    }
    close(fd);
    std::printf("flags 0x%x closing_wait %u close_delay %u\n", static_cast<unsigned>(ss.flags),
                static_cast<unsigned>(ss.closing_wait), static_cast<unsigned>(ss.close_delay));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serial") == 0) return print_serial(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: guest_port_check [--serial] DEVICE\n");
        return 2;
    }
    const std::string dev = argv[1];
    const termios before = settings(dev);
    {
        SerPort port;
        const int r = port.Open(dev.c_str(), 9600, "8N1", 32);
        const std::string at_open = driver_line(dev);
        check(r == 0, "Open 8N1 at 9600", "result " + std::to_string(r));
        if (r != 0) return 1;
        const termios t = settings(dev);
        check(t.c_iflag == 0 && t.c_oflag == 0 && t.c_lflag == 0 &&
                  (t.c_cflag & ~CBAUD) == static_cast<tcflag_t>(CS8 | CREAD | CLOCAL) &&
                  cfgetospeed(&t) == B9600,
              "the driver keeps every field Open sets");
        modem_lines(port, dev);
        flow_modes(port, dev);
        status(port, dev, at_open);
    }
    check(same(settings(dev), before), "Close gives back the settings found");
    {
        // A real UART carries other modes, which a pseudo-terminal refuses.
        SerPort port;
        const int r = port.Open(dev.c_str(), 19200, "7E2", 32);
        const termios t = settings(dev);
        check(r == 0 && (t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) ==
                            static_cast<tcflag_t>(CS7 | PARENB | CSTOPB),
              "Open 7E2 at 19200", "result " + std::to_string(r));
    }
    check(same(settings(dev), before), "Close gives back the settings after 7E2");
    std::printf("portcheck %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
