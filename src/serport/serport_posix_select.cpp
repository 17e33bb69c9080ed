// The I/O thread's wait with select(), for systems whose poll() cannot watch a
// terminal: macOS's reports POLLNVAL for every device, which would read as a dead line.
// select() reports no hang-up; the thread learns of one from the device calls instead.
#include <sys/select.h>

#include <cerrno>

#include "serport_posix_sys.h"

// An fd_set holds descriptors below FD_SETSIZE only; FD_SET of a larger one writes past
// the set.
bool can_watch(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

bool wait_ready(int device, bool want_input, bool want_output, int wake, int timeout_ms,
                Readiness& seen) {
    if (!can_watch(device) || !can_watch(wake)) {
        errno = EBADF;
        return false;
    }
    fd_set in, out;
    FD_ZERO(&in);
    FD_ZERO(&out);
    FD_SET(wake, &in);
    if (want_input) FD_SET(device, &in);
    if (want_output) FD_SET(device, &out);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int top = device > wake ? device : wake;
    if (select(top + 1, &in, &out, nullptr, &limit) < 0) return false;
    seen.input = want_input && FD_ISSET(device, &in);
    seen.output = want_output && FD_ISSET(device, &out);
    seen.gone = false;
    seen.woken = FD_ISSET(wake, &in);
    return true;
}
