// The seam behind SerPort: one open port, whatever carries it. serport.cpp checks the
// arguments and that the port is open, and picks the implementation by the name given
// to Open: a network port for `rfc2217://` and `socket://`, the platform's device for
// every other name. Each operation returns 0 or a count, or an SP_ERR_* id with the
// system's last error left as the failing call set it. Only the port's own sources
// (and its tests) include this.
#ifndef ZENTRAVA_SERPORT_IMPL_H
#define ZENTRAVA_SERPORT_IMPL_H

#include <cstdint>
#include <memory>

#include "serport.h"

enum class ModemLine { rts, dtr };

class SerPort_Impl {
  public:
    virtual ~SerPort_Impl() = default;
    /// Queues what fits and sends; the number queued.
    virtual unsigned write(const std::uint8_t* data, unsigned len) = 0;
    /// Takes up to `len` received bytes; the number taken.
    virtual unsigned read(std::uint8_t* buf, unsigned len) = 0;
    virtual unsigned pending() = 0;
    /// Waits up to `timeout_ms` for received bytes; their number.
    virtual int wait_reads(int timeout_ms) = 0;
    virtual int wait_writes() = 0;
    /// Empties the transmit queue (if `tx`), purges what lies beyond it, then empties
    /// the receive queue (if `rx`).
    virtual int purge(bool tx, bool rx) = 0;
    virtual int modem(ModemLine line, bool on) = 0;
    /// FLOW_OFF, FLOW_XONXOFF or FLOW_RTSCTS.
    virtual int flow(int mode) = 0;
    virtual int send_break() = 0;
    /// LINE_* bits.
    virtual int line_state() = 0;
    virtual int com_status(SerPort_INFO& info) = 0;
};

/// Whether `name` names a network port (`rfc2217://...` or `socket://...`), well formed
/// or not.
bool serport_net_name(const char* name);
/// Connects to the network port `name` and sets its line as SerPort::Open says. On
/// failure `port` keeps what was got so far, for SerPort::Close to release.
int serport_net_open(std::unique_ptr<SerPort_Impl>& port, const char* name, int bitrate,
                     const char* mode);

#endif
