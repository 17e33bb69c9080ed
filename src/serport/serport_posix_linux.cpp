// What only Linux offers the POSIX port; serport_posix_generic.cpp stands in for it
// elsewhere.
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "serport_posix_sys.h"

// Drivers (USB-serial adapters among them) batch input for up to tens of milliseconds
// unless asked for low latency, which would cost every record a round trip's worth of
// delay. And the last close of a line waits up to the driver's closing wait (30 s by
// default) for output to go out; a USB adapter whose own buffer never empties (a line
// held by flow control, a target that stopped reading) would keep the program that long
// after its report. Changing the closing wait takes CAP_SYS_ADMIN on most drivers, so
// low latency is asked for alone when that is refused.
void driver_tweaks_apply(int fd, DriverTweaks& tweaks) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    serial_struct wanted = ss;
    wanted.flags |= ASYNC_LOW_LATENCY;
    wanted.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    if (ss.closing_wait != ASYNC_CLOSING_WAIT_NONE && ioctl(fd, TIOCSSERIAL, &wanted) == 0) {
        tweaks.closing_wait = true;
        tweaks.saved_closing_wait = ss.closing_wait;
        tweaks.low_latency = (ss.flags & ASYNC_LOW_LATENCY) == 0;
        return;
    }
    if ((ss.flags & ASYNC_LOW_LATENCY) != 0) return;
    wanted.closing_wait = ss.closing_wait;
    tweaks.low_latency = ioctl(fd, TIOCSSERIAL, &wanted) == 0;
}

void driver_tweaks_restore(int fd, DriverTweaks& tweaks, bool output_empty) {
    const bool give_back_wait = tweaks.closing_wait && output_empty;
    serial_struct ss{};
    if ((!tweaks.low_latency && !give_back_wait) || ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    if (tweaks.low_latency) ss.flags &= ~ASYNC_LOW_LATENCY;
    if (give_back_wait) ss.closing_wait = static_cast<unsigned short>(tweaks.saved_closing_wait);
    if (ioctl(fd, TIOCSSERIAL, &ss) != 0) return;
    tweaks.low_latency = false;
    if (give_back_wait) tweaks.closing_wait = false;
}

bool exclusive_elsewhere(int fd) {
    int excl = 0;
    return ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
}

/// A pseudo-terminal has no transmitter (and no serial driver to answer TIOCGSERIAL).
/// A UART's driver reads the transmitter's own register when asked (TIOCSERGETLSR). A
/// USB adapter's driver answers that from the adapter's last status report, which may
/// be older than our last write: there only tcdrain, which asks the adapter, can tell
/// when its own buffer is empty.
TransmitterKind transmitter_kind(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return TransmitterKind::none;
    struct stat st {};
    if (fstat(fd, &st) != 0) return TransmitterKind::adapter;
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                  std::to_string(minor(st.st_rdev)) + "/device/subsystem";
    char link[PATH_MAX];
    const ssize_t n = readlink(subsystem.c_str(), link, sizeof link - 1);
    if (n <= 0) return TransmitterKind::adapter;
    const std::string name(link, static_cast<size_t>(n));
    const std::string bus = name.substr(name.rfind('/') + 1);
    return bus == "usb-serial" || bus == "usb" ? TransmitterKind::adapter : TransmitterKind::uart;
}

int uart_transmitter_empty(int fd) {
    unsigned lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return -1;
    return (lsr & TIOCSER_TEMT) != 0 ? 1 : 0;
}

bool read_error_counters(int fd, ErrorCounters& out) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    out = {ic.brk, ic.parity, ic.frame, ic.overrun, ic.buf_overrun};
    return true;
}

void keep_system_fields(termios& settings, const termios& found) {
    settings.c_line = found.c_line;
}

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}
