// The I/O thread's wait where poll() watches terminals (Linux, the BSDs).
#include <poll.h>

#include "serport_posix_sys.h"

// poll() takes descriptors by value, not in a fixed-size set, so no upper bound is checked.
bool can_watch(int fd) {
    return fd >= 0;
}

bool wait_ready(int device, bool want_input, bool want_output, int wake, int timeout_ms,
                Readiness& seen) {
    pollfd fds[2] = {{device, 0, 0}, {wake, POLLIN, 0}};
    if (want_input) fds[0].events |= POLLIN;
    if (want_output) fds[0].events |= POLLOUT;
    // A timeout returns 0 and sets every flag false; a failure leaves seen untouched.
    if (poll(fds, 2, timeout_ms) < 0) return false;
    seen.input = (fds[0].revents & POLLIN) != 0;
    seen.output = (fds[0].revents & POLLOUT) != 0;
    // poll() reports these even with events 0, when neither direction is wanted.
    seen.gone = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    seen.woken = (fds[1].revents & POLLIN) != 0;
    return true;
}
