// Stand-ins for what only Linux offers the POSIX port (serport_posix_linux.cpp), for
// macOS and the BSDs: each says "unknown", and the port then keeps to what POSIX gives;
// the transmitter is one that cannot be asked (see transmitter_kind).
#include <sys/ioctl.h>

#include <cerrno>

#if __has_include(<IOKit/serial/ioss.h>)
#include <IOKit/serial/ioss.h>
#endif

#include "serport_posix_sys.h"

namespace {

#if __has_include(<IOKit/serial/ioss.h>)
// macOS: a serial driver hands input to the reader after a latency of its choosing;
// IOSSDATALAT asks for the shortest. It lasts as long as the descriptor, so there is
// nothing to give back.
bool ask_low_latency(int fd) {
    unsigned long microseconds = 1;
    return ioctl(fd, IOSSDATALAT, &microseconds) == 0;
}
#else
// The BSDs (and a macOS build without the IOKit headers): nothing to ask for.
bool ask_low_latency(int) {
    return false;
}
#endif

}  // namespace

// No portable way to turn the closing wait off.
void driver_tweaks_apply(int fd, DriverTweaks&) {
    ask_low_latency(fd);
}
void driver_tweaks_restore(int, DriverTweaks&, bool) {}

// Only Linux has TIOCGEXCL; macOS's driver refuses TIOCEXCL with EBUSY instead.
bool exclusive_elsewhere(int) {
    return false;
}

// tcdrain is the one POSIX way to know that a device has sent all, but macOS's serial
// driver holds the port's lock while it sleeps in it: a device that never empties (a
// board with native USB whose firmware stopped reading) would keep every later call on
// the port, the close's flush and the close itself, waiting for ever. So no drain is
// run here: the port waits for the terminal's queue, then until the last byte handed
// over has left the wire at the line's rate.
TransmitterKind transmitter_kind(int) {
    return TransmitterKind::unaskable;
}

int uart_transmitter_empty(int) {
    errno = ENOTTY;
    return -1;
}

bool read_error_counters(int, ErrorCounters&) {
    errno = ENOTTY;
    return false;
}

void keep_system_fields(termios&, const termios&) {}

// Each system names threads in its own way (pthread_setname_np with one argument on
// macOS, pthread_set_name_np on the BSDs); a name is only a help, so none is given.
void name_this_thread(const char*) {}
