// The rules of SerPort's interface, the same on every platform and for every kind of
// port: what may be called when, and with what arguments. The work is the chosen
// implementation's (serport_impl.h).
#include "serport.h"

#include <cstring>

#include "serport_impl.h"
#include "serport_os.h"

namespace {

/// The platform's own device, behind the seam.
class SerPort_Local : public SerPort_Impl {
  public:
    // Public so that Open can have serport_os_open fill it before the object moves into port.
    SerPort_OS_Ptr os;

    // This and the forwarders below dereference os without a test. They rely on SerPort calling
    // them only while is_open is set, which for a local device means that serport_os_open returned
    // 0.
    unsigned write(const std::uint8_t* data, unsigned len) override {
        return serport_os_write(*os, data, len);
    }
    unsigned read(std::uint8_t* buf, unsigned len) override {
        return serport_os_read(*os, buf, len);
    }
    unsigned pending() override { return serport_os_pending(*os); }
    int wait_reads(int timeout_ms) override { return serport_os_wait_reads(*os, timeout_ms); }
    int wait_writes() override { return serport_os_wait_writes(*os); }
    int purge(bool tx, bool rx) override { return serport_os_purge(*os, tx, rx); }
    int modem(ModemLine line, bool on) override { return serport_os_modem(*os, line, on); }
    int flow(int mode) override { return serport_os_flow(*os, mode); }
    int send_break() override { return serport_os_break(*os); }
    int line_state() override { return serport_os_line_state(*os); }
    int com_status(SerPort_INFO& info) override { return serport_os_com_status(*os, info); }
};

}  // namespace

SerPort::SerPort() {
    init();
}

SerPort::~SerPort() {
    Close();
}

// Also run by the constructor, where port is already null; releasing the implementation is left to
// Close.
void SerPort::init() {
    is_open = false;
    flow_mode = FLOW_OFF;
}

// Destroys the implementation, local or network, then marks the port closed. With port already
// null the reset does nothing, so repeated calls and the destructor's own call have no further
// effect.
void SerPort::Close() {
    port.reset();
    init();
}

// A leftover of a failed Open is released before the name is looked at, so even a call that ends
// in SP_ERR_INVALID_ARG clears it.
int SerPort::Check(const char* name) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    if (port) Close();  // what an earlier failed Open left
    if (name == nullptr) return SP_ERR_INVALID_ARG;
    // Probing a server would connect to it, and a server may reset the board's line for
    // every connection: Open is the one connection.
    if (serport_net_name(name)) return SP_CHECK_OK;
    return serport_os_check(name);
}

int SerPort::Open(const char* name, int bitrate, const char* mode, int queue_kib) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    if (port) Close();
    // The same limits hold for both kinds of port: a queue_kib of 3 is refused for a network name
    // too, although serport_net_open is not given the queue size.
    if (name == nullptr || bitrate <= 0 || mode == nullptr || std::strlen(mode) != 3 ||
        queue_kib < 4 || queue_kib > 1024) {
        return SP_ERR_INVALID_ARG;
    }
    int result;
    if (serport_net_name(name)) {
        result = serport_net_open(port, name, bitrate, mode);
    } else {
        // The wrapper goes into port even when the open failed, so that whatever it had got so far
        // lives until Close. port is empty at this point, so the assignment destroys no earlier
        // implementation.
        auto local = std::make_unique<SerPort_Local>();
        result = serport_os_open(local->os, name, bitrate, mode, queue_kib);
        port = std::move(local);
    }
    // A non-null port therefore does not mean an open one; the methods below test is_open before
    // they use it.
    if (result == 0) {
        is_open = true;
        flow_mode = FLOW_OFF;
    }
    return result;
}

int SerPort::Write(const void* data, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (data == nullptr) return SP_ERR_INVALID_ARG;
    if (len == 0) return 0;
    // The implementation reports an unsigned count, which may be less than len. Errors are the
    // negative results returned above.
    return static_cast<int>(port->write(static_cast<const std::uint8_t*>(data), len));
}

int SerPort::Read(void* buf, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (buf == nullptr) return SP_ERR_INVALID_ARG;
    if (len == 0) return 0;
    return static_cast<int>(port->read(static_cast<std::uint8_t*>(buf), len));
}

int SerPort::PendingReads() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    return static_cast<int>(port->pending());
}

int SerPort::WaitForReads(int timeout_ms) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    // Refused here for every kind of port, so an implementation gets only time-outs of 1 ms or
    // more.
    if (timeout_ms <= 0) return SP_ERR_INVALID_ARG;
    return port->wait_reads(timeout_ms);
}

int SerPort::WaitForWrites() {
    return is_open ? port->wait_writes() : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeReads() {
    // The flags are tx, then rx: only received bytes are dropped here, and PurgeWrites passes the
    // reverse.
    return is_open ? port->purge(false, true) : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeWrites() {
    return is_open ? port->purge(true, false) : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeAll() {
    return is_open ? port->purge(true, true) : SP_ERR_NOT_OPEN;
}

// RTS belongs to the driver while hardware flow control is on; DTR never does.
int SerPort::SetRTS() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (flow_mode == FLOW_RTSCTS) return SP_ERR_HW_FLOW;
    return port->modem(ModemLine::rts, true);
}

int SerPort::ClearRTS() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (flow_mode == FLOW_RTSCTS) return SP_ERR_HW_FLOW;
    return port->modem(ModemLine::rts, false);
}

int SerPort::SetDTR() {
    return is_open ? port->modem(ModemLine::dtr, true) : SP_ERR_NOT_OPEN;
}

int SerPort::ClearDTR() {
    return is_open ? port->modem(ModemLine::dtr, false) : SP_ERR_NOT_OPEN;
}

// Shared by the three SetFlow methods. Once SetFlowRtsCts has returned 0, SetRTS and ClearRTS
// answer SP_ERR_HW_FLOW until another mode is accepted or the port is closed.
int SerPort::set_flow(int mode) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    const int result = port->flow(mode);
    if (result == 0) flow_mode = mode;
    return result;
}

int SerPort::SetFlowOff() {
    return set_flow(FLOW_OFF);
}

int SerPort::SetFlowXonXoff() {
    return set_flow(FLOW_XONXOFF);
}

int SerPort::SetFlowRtsCts() {
    return set_flow(FLOW_RTSCTS);
}

int SerPort::SendBreak() {
    return is_open ? port->send_break() : SP_ERR_NOT_OPEN;
}

int SerPort::GetLineState() {
    return is_open ? port->line_state() : SP_ERR_NOT_OPEN;
}

// A closed port is reported before a null info, so the caller's record is left untouched in both
// cases.
int SerPort::GetComStatus(SerPort_INFO* info) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (info == nullptr) return SP_ERR_INVALID_ARG;
    return port->com_status(*info);
}
