// What each platform file gives serport.cpp: the device work behind SerPort's
// operations on a local device. serport.cpp has already checked the arguments and that the port is
// open. Each returns 0 or a count, or the SP_ERR_* id of the call that failed, with
// the system's last error left as that call set it. Only the port's own sources (and
// its tests) include this.
//
// The error ids, and the texts SerPort_Exception makes of them, name the Windows
// calls, as the program must print them. On POSIX each stands for this:
//   SP_ERR_CREATEFILE          open the device and take it: open, flock, TIOCEXCL
//   SP_ERR_GETCOMMSTATE        read the settings: tcgetattr
//   SP_ERR_SETCOMMSTATE        set the settings: tcsetattr, or the read-back after it
//   SP_ERR_CREATEEVENT         the I/O thread's wake-up pipe: pipe
//   SP_ERR_CREATETHREAD        start the I/O thread: std::thread
//   SP_ERR_WAITFORSINGLEOBJECT the thread's start not seen in time (ETIMEDOUT), or a
//                              wait for input on a line that is gone (its errno)
//   SP_ERR_FLUSHFILEBUFFERS    the drain: the queue, TIOCOUTQ, the transmitter
//                              (TIOCSERGETLSR or tcdrain), all bounded
//   SP_ERR_PURGECOMM           tcflush
//   SP_ERR_ESCAPECOMMFUNCTION  DTR and RTS: TIOCMBIS, TIOCMBIC
//   SP_ERR_GETCOMMMODEMSTATUS  the modem status lines: TIOCMGET
//   SP_ERR_CLEARCOMMERROR      the error counters: TIOCGICOUNT
//   SP_ERR_SETCOMMBREAK        TIOCSBRK; SP_ERR_CLEARCOMMBREAK: TIOCCBRK
//   SP_ERR_SETUPCOMM, SP_ERR_SETCOMMTIMEOUTS: not used (no driver queue sizes to set;
//                              reads return at once through VMIN = VTIME = 0)
#ifndef ZENTRAVA_SERPORT_OS_H
#define ZENTRAVA_SERPORT_OS_H

#include <cstdint>
#include <memory>
#include <optional>

#include "serport.h"
#include "serport_impl.h"

/// The most bytes the I/O thread moves in one device call.
constexpr unsigned SERPORT_CHUNK_MAX = 256;

enum class Parity { none, odd, even };

/// The line as the port sets it up, in the platform's own terms once translated.
struct LineDesc {
    int bitrate;
    int data_bits;  ///< 6, 7 or 8
    Parity parity;
    int stop_bits;      ///< 1 or 2
    unsigned io_chunk;  ///< bytes per device call: about bitrate / 1800, 1 to 256
};

/// The line for `bitrate` (110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
/// 115200, 230400 or 460800) and `mode` (three characters: data bits 6 to 8, parity
/// N, O or E in either case, stop bits 1 or 2, as in "8N1"); nothing when either is
/// not offered. Every platform sets up its line from this, and only from this.
std::optional<LineDesc> describe_line(int bitrate, const char* mode);

/// The record GetComStatus fills, from the five line errors the platform has seen.
SerPort_INFO line_errors(bool brk, bool parity, bool framing, bool overrun, bool rx_overflow);

struct SerPort_OS;

/// Stops and releases a port's platform state; each platform file defines it.
struct SerPort_OS_Release {
    void operator()(SerPort_OS* os) const;
};

using SerPort_OS_Ptr = std::unique_ptr<SerPort_OS, SerPort_OS_Release>;

/// Probes `name` without keeping it: an SP_CHECK_* verdict.
int serport_os_check(const char* name);
/// Opens and configures the device and starts the I/O thread. The bit rate and the
/// mode's characters are checked here (SP_ERR_INVALID_ARG). On failure `os` keeps
/// what was got so far, for SerPort::Close to release.
int serport_os_open(SerPort_OS_Ptr& os, const char* name, int bitrate, const char* mode,
                    int queue_kib);
/// Queues what fits and wakes the thread; the number queued.
unsigned serport_os_write(SerPort_OS& os, const std::uint8_t* data, unsigned len);
/// Takes up to `len` received bytes; the number taken.
unsigned serport_os_read(SerPort_OS& os, std::uint8_t* buf, unsigned len);
unsigned serport_os_pending(SerPort_OS& os);
/// Waits up to `timeout_ms` for received bytes; their number.
int serport_os_wait_reads(SerPort_OS& os, int timeout_ms);
int serport_os_wait_writes(SerPort_OS& os);
/// Empties the transmit queue (if `tx`), purges the driver's queues, then empties the
/// receive queue (if `rx`); a failed purge leaves the receive queue as it was.
int serport_os_purge(SerPort_OS& os, bool tx, bool rx);
int serport_os_modem(SerPort_OS& os, ModemLine line, bool on);
/// Applies FLOW_OFF, FLOW_XONXOFF or FLOW_RTSCTS to the working settings; the change
/// stays in them even when the device refuses it.
int serport_os_flow(SerPort_OS& os, int mode);
int serport_os_break(SerPort_OS& os);
/// LINE_* bits.
int serport_os_line_state(SerPort_OS& os);
int serport_os_com_status(SerPort_OS& os, SerPort_INFO& info);

#endif
