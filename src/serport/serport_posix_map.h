// The POSIX port's translations that need no device, so that they can be checked alone.
// Only serport_posix.cpp and its tests include this.
#ifndef ZENTRAVA_SERPORT_POSIX_MAP_H
#define ZENTRAVA_SERPORT_POSIX_MAP_H

#include <termios.h>

#include <cstddef>

#include "serport.h"

/// A bit rate and the termios code a system's headers name for it.
struct SpeedName {
    int rate;
    speed_t code;
};

/// The termios code for `bitrate` among the `count` codes `named`. Where the system's
/// codes are the rates themselves (`codes_are_rates`), a rate not named is its own code;
/// elsewhere false.
bool speed_code_of(int bitrate, const SpeedName* named, std::size_t count, bool codes_are_rates,
                   speed_t& code);

/// The driver's counts of line errors since it started (TIOCGICOUNT).
struct ErrorCounters {
    int brk = 0, parity = 0, frame = 0, overrun = 0, buf_overrun = 0;
};

/// The LINE_* bits for the TIOCM_* bits of the modem status lines.
int line_state_of(int modem_bits);

/// The errors seen between two readings of the counters: a flag for each count that
/// moved. A driver's own buffer overflowing (buf_overrun) is the input queue's.
SerPort_INFO com_status_of(const ErrorCounters& before, const ErrorCounters& now);

#endif
