// The rules of SerPort's interface, the same on every platform: what may be called
// when, and with what arguments. The device work is the platform file's (serport_os.h).
#include "serport.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "serport_os.h"

// Accepts only a listed bit rate and a mode of exactly three characters: data bits, parity, stop
// bits. Parity letters count in either case, so "8N1" and "8n1" give the same line. Anything else
// gives nullopt, not a nearest match.
std::optional<LineDesc> describe_line(int bitrate, const char* mode) {
    static const int kBitrates[] = {110,   300,   600,   1200,   2400,   4800,  9600,
                                    19200, 38400, 57600, 115200, 230400, 460800};
    // The null test must come before strlen, and the length test is what lets the switches below
    // index mode[0] to mode[2].
    if (std::find(std::begin(kBitrates), std::end(kBitrates), bitrate) == std::end(kBitrates) ||
        mode == nullptr || std::strlen(mode) != 3) {
        return std::nullopt;
    }
    // The zeros are placeholders: each switch below either fills its field or returns.
    LineDesc line{bitrate, 0, Parity::none, 0, 0};
    switch (mode[0]) {
        case '8': line.data_bits = 8; break;
        case '7': line.data_bits = 7; break;
        case '6': line.data_bits = 6; break;
        default: return std::nullopt;
    }
    switch (mode[1]) {
        case 'N':
        case 'n': line.parity = Parity::none; break;
        case 'O':
        case 'o': line.parity = Parity::odd; break;
        case 'E':
        case 'e': line.parity = Parity::even; break;
        default: return std::nullopt;
    }
    switch (mode[2]) {
        case '1': line.stop_bits = 1; break;
        case '2': line.stop_bits = 2; break;
        default: return std::nullopt;
    }
    // Scales the chunk with the line speed: 115200 / 1800 gives 64 bytes, about 5.6 ms at 10 bits
    // per character. 110 / 1800 gives 0, which the lower bound raises to 1 so that a chunk is
    // never empty.
    line.io_chunk = std::clamp(static_cast<unsigned>(bitrate / 1800), 1u, SERPORT_CHUNK_MAX);
    return line;
}

// valid is set whatever the flags are, so a record without errors still counts as filled.
SerPort_INFO line_errors(bool brk, bool parity, bool framing, bool overrun, bool rx_overflow) {
    const bool any = brk || parity || framing || overrun || rx_overflow;
    return SerPort_INFO{brk, parity, framing, overrun, rx_overflow, any, true};
}

SerPort::SerPort() {
    init();
}

SerPort::~SerPort() {
    Close();
}

// Resets the flags only and leaves os alone, so Close has to reset that itself.
void SerPort::init() {
    is_open = false;
    flow_mode = FLOW_OFF;
}

void SerPort::Close() {
    os.reset();
    init();
}

int SerPort::Check(const char* name) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    if (os) Close();  // what an earlier failed Open left
    if (name == nullptr) return SP_ERR_INVALID_ARG;
    return serport_os_check(name);
}

// Tests only the outline of the arguments: a bitrate of 1 or a mode of "9Z9" passes here and goes
// on to serport_os_open. Queue sizes of 4 and 1024 are both accepted.
int SerPort::Open(const char* name, int bitrate, const char* mode, int queue_kib) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    if (os) Close();
    if (name == nullptr || bitrate <= 0 || mode == nullptr || std::strlen(mode) != 3 ||
        queue_kib < 4 || queue_kib > 1024) {
        return SP_ERR_INVALID_ARG;
    }
    const int result = serport_os_open(os, name, bitrate, mode, queue_kib);
    // A failure leaves is_open false and cleans nothing up here, so the system error stays as the
    // failing call set it. The next Check, Open or Close clears what is left.
    if (result == 0) {
        is_open = true;
        flow_mode = FLOW_OFF;
    }
    return result;
}

// State is tested first, then the pointer, then the length: a null pointer is an error even when
// len is 0.
int SerPort::Write(const void* data, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (data == nullptr) return SP_ERR_INVALID_ARG;
    if (len == 0) return 0;
    return static_cast<int>(serport_os_write(*os, static_cast<const std::uint8_t*>(data), len));
}

int SerPort::Read(void* buf, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (buf == nullptr) return SP_ERR_INVALID_ARG;
    if (len == 0) return 0;
    return static_cast<int>(serport_os_read(*os, static_cast<std::uint8_t*>(buf), len));
}

int SerPort::PendingReads() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    return static_cast<int>(serport_os_pending(*os));
}

// A time-out of 0 is an error, not a poll; PendingReads serves for that.
int SerPort::WaitForReads(int timeout_ms) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (timeout_ms <= 0) return SP_ERR_INVALID_ARG;
    return serport_os_wait_reads(*os, timeout_ms);
}

int SerPort::WaitForWrites() {
    return is_open ? serport_os_wait_writes(*os) : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeReads() {
    return is_open ? serport_os_purge(*os, false, true) : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeWrites() {
    return is_open ? serport_os_purge(*os, true, false) : SP_ERR_NOT_OPEN;
}

int SerPort::PurgeAll() {
    return is_open ? serport_os_purge(*os, true, true) : SP_ERR_NOT_OPEN;
}

// RTS belongs to the driver while hardware flow control is on; DTR never does.
int SerPort::SetRTS() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (flow_mode == FLOW_RTSCTS) return SP_ERR_HW_FLOW;
    return serport_os_modem(*os, ModemLine::rts, true);
}

int SerPort::ClearRTS() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (flow_mode == FLOW_RTSCTS) return SP_ERR_HW_FLOW;
    return serport_os_modem(*os, ModemLine::rts, false);
}

int SerPort::SetDTR() {
    return is_open ? serport_os_modem(*os, ModemLine::dtr, true) : SP_ERR_NOT_OPEN;
}

int SerPort::ClearDTR() {
    return is_open ? serport_os_modem(*os, ModemLine::dtr, false) : SP_ERR_NOT_OPEN;
}

// The mode is recorded only once the platform has accepted it. After a failed switch, SetRTS and
// ClearRTS go on judging by the last mode that took effect.
int SerPort::set_flow(int mode) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    const int result = serport_os_flow(*os, mode);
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
    return is_open ? serport_os_break(*os) : SP_ERR_NOT_OPEN;
}

int SerPort::GetLineState() {
    return is_open ? serport_os_line_state(*os) : SP_ERR_NOT_OPEN;
}

int SerPort::GetComStatus(SerPort_INFO* info) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (info == nullptr) return SP_ERR_INVALID_ARG;
    return serport_os_com_status(*os, *info);
}
