// The POSIX port's translations that need no device (serport_posix_map.h).
#include "serport_posix_map.h"

#include <sys/ioctl.h>

#include "serport_os.h"

// Output bits such as TIOCM_DTR are dropped: TIOCM_CTS | TIOCM_DTR yields just LINE_CTS.
int line_state_of(int modem_bits) {
    return ((modem_bits & TIOCM_CTS) ? LINE_CTS : 0) | ((modem_bits & TIOCM_DSR) ? LINE_DSR : 0) |
           ((modem_bits & TIOCM_CD) ? LINE_DCD : 0) | ((modem_bits & TIOCM_RI) ? LINE_RI : 0);
}

SerPort_INFO com_status_of(const ErrorCounters& before, const ErrorCounters& now) {
    // Tests for change, not growth, so a counter that wraps past its maximum still reports; 3 to 7
    // overruns raise the same single flag as 3 to 4.
    return line_errors(now.brk != before.brk, now.parity != before.parity,
                       now.frame != before.frame, now.overrun != before.overrun,
                       now.buf_overrun != before.buf_overrun);
}
