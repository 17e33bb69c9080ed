// The POSIX port's translations that need no device (serport_posix_map.h).
#include "serport_posix_map.h"

#include <sys/ioctl.h>

#include "serport_os.h"

int line_state_of(int modem_bits) {
    return ((modem_bits & TIOCM_CTS) ? LINE_CTS : 0) | ((modem_bits & TIOCM_DSR) ? LINE_DSR : 0) |
           ((modem_bits & TIOCM_CD) ? LINE_DCD : 0) | ((modem_bits & TIOCM_RI) ? LINE_RI : 0);
}

SerPort_INFO com_status_of(const ErrorCounters& before, const ErrorCounters& now) {
    return line_errors(now.brk != before.brk, now.parity != before.parity,
                       now.frame != before.frame, now.overrun != before.overrun,
                       now.buf_overrun != before.buf_overrun);
}

// Where the codes are the rates (macOS, whose termios.h stops at 230400 while its
// drivers take 460800), a rate without a name is passed on as it is, for the driver to
// take or refuse; the read-back after setting the line tells which.
bool speed_code_of(int bitrate, const SpeedName* named, std::size_t count, bool codes_are_rates,
                   speed_t& code) {
    for (std::size_t i = 0; i < count; ++i) {
        if (named[i].rate == bitrate) {
            code = named[i].code;
            return true;
        }
    }
    if (!codes_are_rates) return false;
    code = static_cast<speed_t>(bitrate);
    return true;
}
