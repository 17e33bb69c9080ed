// Stand-ins for what only Linux offers the POSIX port (serport_posix_linux.cpp), for
// macOS and the BSDs: each says "unknown", and the port then keeps to what POSIX gives.
#include <cerrno>

#include "serport_posix_sys.h"

// No portable way to ask for low latency or to turn the closing wait off; the drivers
// of macOS and the BSDs pass input on as it comes.
void driver_tweaks_apply(int, DriverTweaks&) {}
void driver_tweaks_restore(int, DriverTweaks&, bool) {}

// Whatever the device, tcdrain is the one POSIX way to know that it has sent all.
TransmitterKind transmitter_kind(int) {
    return TransmitterKind::adapter;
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
