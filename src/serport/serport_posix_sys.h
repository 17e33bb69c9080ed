// What differs among the POSIX systems the port runs on, behind one small interface.
// CMake picks one file of each pair:
// - serport_posix_linux.cpp gives what only Linux offers (the transmitter's kind from
//   sysfs, low latency and the closing wait through TIOCSSERIAL, the line status
//   register, the error counters, the line discipline); serport_posix_generic.cpp the
//   stand-ins for every other system: each says "unknown", and the transmitter is one
//   that cannot be asked, so that a drain ends by the line's pace, never in tcdrain
//   (serport_posix_drain.cpp).
// - serport_posix_poll.cpp waits with poll(); serport_posix_select.cpp with select(),
//   for systems whose poll() cannot watch a terminal (macOS).
// Only the POSIX port's sources (and its tests) include this.
#ifndef ZENTRAVA_SERPORT_POSIX_SYS_H
#define ZENTRAVA_SERPORT_POSIX_SYS_H

#include <termios.h>

#include "serport_posix_map.h"

/// What stands between the kernel's output queue and the wire.
enum class TransmitterKind {
    none,     ///< nothing: a pseudo-terminal
    uart,     ///< a transmitter whose state the driver reads when asked
    adapter,  ///< a device with a buffer of its own: only tcdrain can tell
    /// A device with a buffer of its own whose driver cannot be asked without holding
    /// up the whole port (macOS: tcdrain sleeps holding the port's lock, and every other
    /// call on the port, close included, waits for it): a drain waits instead until the
    /// last byte handed over has left the wire at the line's rate.
    unaskable,
};

/// The driver settings the port changes for as long as it holds the line.
struct DriverTweaks {
    bool low_latency = false;   ///< we turned low latency on
    bool closing_wait = false;  ///< we turned the closing wait off
    int saved_closing_wait = 0;
};

/// Asks the driver to pass input on at once, and not to wait at close for output the
/// device may never send. Whatever it refuses stays as it was.
void driver_tweaks_apply(int fd, DriverTweaks& tweaks);
/// Gives back what apply changed. While the device may still hold output
/// (`output_empty` false), the closing wait stays off, or the close would wait for it.
void driver_tweaks_restore(int fd, DriverTweaks& tweaks, bool output_empty);

/// Another program has marked the terminal exclusive. Root passes that mark at open,
/// and would otherwise take the device and clear the other program's claim on its way
/// out. False where the system cannot say (there TIOCEXCL itself answers EBUSY).
bool exclusive_elsewhere(int fd);

TransmitterKind transmitter_kind(int fd);
/// A UART's transmitter: 1 when empty, 0 when still sending, -1 (errno set) when the
/// driver cannot say.
int uart_transmitter_empty(int fd);
/// The driver's error counters; false (errno set) when it keeps none.
bool read_error_counters(int fd, ErrorCounters& out);
/// Names the calling thread, where the system lets a thread be named (for ps and
/// debuggers; at most 15 characters).
void name_this_thread(const char* name);
/// Copies into `settings` the fields of `found` that are the system's rather than the
/// line's (Linux's line discipline), so that setting up the line leaves them alone.
void keep_system_fields(termios& settings, const termios& found);

/// What the I/O thread's wait saw.
struct Readiness {
    bool input = false;   ///< the device has input (or a hang-up to report)
    bool output = false;  ///< the device takes bytes
    bool gone = false;    ///< the device reports a hang-up or an error
    bool woken = false;   ///< the wake-up pipe has something
};

/// Whether the thread's wait can watch `fd` at all (select: below FD_SETSIZE).
bool can_watch(int fd);
/// Waits up to `timeout_ms` for the device (`want_input`, `want_output`) or the wake-up
/// pipe. False, with errno set, when the wait itself failed (EINTR included).
bool wait_ready(int device, bool want_input, bool want_output, int wake, int timeout_ms,
                Readiness& seen);

#endif
