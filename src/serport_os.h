// What each platform file gives serport.cpp: the device work behind SerPort's
// operations. serport.cpp has already checked the arguments and that the port is
// open. Each returns 0 or a count, or the SP_ERR_* id of the call that failed, with
// the system's last error left as that call set it. Only the port's own sources
// include this.
#ifndef ZENTRAVA_SERPORT_OS_H
#define ZENTRAVA_SERPORT_OS_H

#include <cstdint>
#include <memory>

#include "serport.h"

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
enum class ModemLine { rts, dtr };
int serport_os_modem(SerPort_OS& os, ModemLine line, bool on);
/// Applies FLOW_OFF, FLOW_XONXOFF or FLOW_RTSCTS to the working settings; the change
/// stays in them even when the device refuses it.
int serport_os_flow(SerPort_OS& os, int mode);
int serport_os_break(SerPort_OS& os);
/// LINE_* bits.
int serport_os_line_state(SerPort_OS& os);
int serport_os_com_status(SerPort_OS& os, SerPort_INFO& info);

#endif
