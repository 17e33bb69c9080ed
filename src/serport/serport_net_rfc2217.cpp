// The network port's line through RFC 2217: the negotiation at Open, which sets the
// server's line once and checks every answer, and the controls (DTR, RTS, break, flow)
// and states (modem lines, line errors) that COM-PORT-OPTION carries. A raw stream has
// none of them.
#include <iterator>

#include "serport_net_port.h"

namespace {
using std::chrono::milliseconds;
}  // namespace

void put_settings(const LineSettings& s, std::vector<std::uint8_t>& out) {
    using namespace telnet;
    const std::uint8_t rate[4] = {
        static_cast<std::uint8_t>(s.bitrate >> 24), static_cast<std::uint8_t>(s.bitrate >> 16),
        static_cast<std::uint8_t>(s.bitrate >> 8), static_cast<std::uint8_t>(s.bitrate)};
    com_port_command(SET_BAUDRATE, rate, 4, out);
    com_port_command(SET_DATASIZE, &s.data_size, 1, out);
    com_port_command(SET_PARITY, &s.parity, 1, out);
    com_port_command(SET_STOPSIZE, &s.stop_size, 1, out);
    const std::uint8_t flow = s.flow;
    com_port_command(SET_CONTROL, &flow, 1, out);
}

LineSettings settings_for(const LineDesc& line) {
    LineSettings s;
    s.bitrate = static_cast<std::uint32_t>(line.bitrate);
    s.data_size = static_cast<std::uint8_t>(line.data_bits);
    s.parity = line.parity == Parity::none ? 1 : line.parity == Parity::odd ? 2 : 3;
    s.stop_size = static_cast<std::uint8_t>(line.stop_bits);
    s.flow = telnet::CONTROL_FLOW_NONE;
    return s;
}

int SerPort_Net::control_command(std::uint8_t command, std::uint8_t value) {
    if (!rfc2217_) {
        net_set_error(SP_NET_NOT_OFFERED);
        return -1;
    }
    std::vector<std::uint8_t> bytes;
    telnet::com_port_command(command, &value, 1, bytes);
    control(bytes);
    return 0;
}

/// Moves bytes both ways on the caller's thread (Open's, before the I/O thread runs)
/// until `done` or `deadline`. False once the connection has failed.
int SerPort_Net::negotiate(const LineDesc& line) {
    using telnet::Client;
    const auto deadline = NetClock::now() + kNetNegotiationTimeout;
    std::vector<std::uint8_t> out;
    {
        std::lock_guard<std::mutex> lock(receive_lock_);
        telnet_.start(out);
    }
    control(out);
    auto answered = [this](std::uint8_t opt, bool ours) {
        std::lock_guard<std::mutex> lock(receive_lock_);
        return (ours ? telnet_.ours(opt) : telnet_.theirs(opt)) != Client::Answer::none;
    };
    auto options_settled = [&] {
        return answered(telnet::OPT_BINARY, true) && answered(telnet::OPT_BINARY, false) &&
               answered(telnet::OPT_COM_PORT, true);
    };
    if (!pump_until(options_settled, deadline)) {
        if (failure_ != 0) return -1;
        net_set_error(SP_NET_NO_TELNET);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(receive_lock_);
        if (telnet_.ours(telnet::OPT_COM_PORT) != Client::Answer::yes) {
            net_set_error(SP_NET_REFUSED_COM_PORT);
            return -1;
        }
        if (telnet_.ours(telnet::OPT_BINARY) != Client::Answer::yes ||
            telnet_.theirs(telnet::OPT_BINARY) != Client::Answer::yes) {
            net_set_error(SP_NET_REFUSED_BINARY);
            return -1;
        }
    }
    // One round trip: what the line is now (each setting asked with 0), then what it is
    // to be. The server answers each in turn, so the first answer to each is the old
    // value and the second the new one.
    const LineSettings wanted = settings_for(line);
    out.clear();
    put_settings(LineSettings{}, out);
    put_settings(wanted, out);
    const auto sent_at = NetClock::now();
    control(out);
    static const std::uint8_t kSettings[] = {telnet::SET_BAUDRATE, telnet::SET_DATASIZE,
                                             telnet::SET_PARITY, telnet::SET_STOPSIZE,
                                             telnet::SET_CONTROL};
    auto all_answered = [this] {
        std::lock_guard<std::mutex> lock(receive_lock_);
        return std::all_of(std::begin(kSettings), std::end(kSettings),
                           [this](std::uint8_t c) { return telnet_.answer_count(c) >= 2; });
    };
    if (!pump_until(all_answered, deadline)) {
        if (failure_ != 0) return -1;
        net_set_error(SP_NET_NO_TELNET);
        return -1;
    }
    round_trip_ = NetClock::now() - sent_at;
    std::lock_guard<std::mutex> lock(receive_lock_);
    found_.bitrate = telnet_.first_answer(telnet::SET_BAUDRATE);
    found_.data_size = static_cast<std::uint8_t>(telnet_.first_answer(telnet::SET_DATASIZE));
    found_.parity = static_cast<std::uint8_t>(telnet_.first_answer(telnet::SET_PARITY));
    found_.stop_size = static_cast<std::uint8_t>(telnet_.first_answer(telnet::SET_STOPSIZE));
    found_.flow = static_cast<std::uint8_t>(telnet_.first_answer(telnet::SET_CONTROL));
    negotiated_ = true;
    if (telnet_.answer_value(telnet::SET_BAUDRATE) != wanted.bitrate) {
        net_set_error(SP_NET_WRONG_BITRATE);
        return -1;
    }
    if (telnet_.answer_value(telnet::SET_DATASIZE) != wanted.data_size ||
        telnet_.answer_value(telnet::SET_PARITY) != wanted.parity ||
        telnet_.answer_value(telnet::SET_STOPSIZE) != wanted.stop_size) {
        net_set_error(SP_NET_WRONG_FRAME);
        return -1;
    }
    if (telnet_.answer_value(telnet::SET_CONTROL) != wanted.flow) {
        net_set_error(SP_NET_WRONG_FLOW);
        return -1;
    }
    return 0;
}

int SerPort_Net::modem(ModemLine line, bool on) {
    using namespace telnet;
    const std::uint8_t value = line == ModemLine::rts ? (on ? CONTROL_RTS_ON : CONTROL_RTS_OFF)
                                                      : (on ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
    return control_command(SET_CONTROL, value) == 0 ? 0 : SP_ERR_ESCAPECOMMFUNCTION;
}

int SerPort_Net::flow(int mode) {
    using namespace telnet;
    const std::uint8_t value = mode == FLOW_RTSCTS    ? CONTROL_FLOW_HARDWARE
                               : mode == FLOW_XONXOFF ? CONTROL_FLOW_XONXOFF
                                                      : CONTROL_FLOW_NONE;
    return control_command(SET_CONTROL, value) == 0 ? 0 : SP_ERR_SETCOMMSTATE;
}

int SerPort_Net::send_break() {
    if (control_command(telnet::SET_CONTROL, telnet::CONTROL_BREAK_ON) != 0) {
        return SP_ERR_SETCOMMBREAK;
    }
    std::this_thread::sleep_for(milliseconds(250));
    return control_command(telnet::SET_CONTROL, telnet::CONTROL_BREAK_OFF) == 0
               ? 0
               : SP_ERR_CLEARCOMMBREAK;
}

int SerPort_Net::line_state() {
    if (!rfc2217_) {
        net_set_error(SP_NET_NOT_OFFERED);
        return SP_ERR_GETCOMMMODEMSTATUS;
    }
    std::lock_guard<std::mutex> lock(receive_lock_);
    const std::uint8_t m = telnet_.modem_state();
    return (m & 0x10 ? LINE_CTS : 0) | (m & 0x20 ? LINE_DSR : 0) | (m & 0x80 ? LINE_DCD : 0) |
           (m & 0x40 ? LINE_RI : 0);
}

/// What the server reported of the line since the last call: RFC 2217's line state
/// bits 0x10 break, 0x08 framing, 0x04 parity, 0x02 overrun. A raw stream reports none.
int SerPort_Net::com_status(SerPort_INFO& info) {
    std::uint8_t bits = 0;
    if (rfc2217_) {
        std::lock_guard<std::mutex> lock(receive_lock_);
        bits = telnet_.take_line_state();
    }
    info = line_errors(bits & 0x10, bits & 0x04, bits & 0x08, bits & 0x02, false);
    return 0;
}
