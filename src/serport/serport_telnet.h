// Telnet as a serial server speaks it (RFC 854, with RFC 2217's COM-PORT-OPTION): the
// byte stream's framing and the client's side of the option talk, without any I/O, so
// that every byte a server may send can be fed to it in a test or a fuzzer.
#ifndef ZENTRAVA_SERPORT_TELNET_H
#define ZENTRAVA_SERPORT_TELNET_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;

/// COM-PORT-OPTION's commands, as the client sends them; the server answers each with
/// the same code plus kAnswer.
enum Command : std::uint8_t {
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
};
constexpr std::uint8_t kAnswer = 100;

/// SET-CONTROL's values used here.
enum Control : std::uint8_t {
    CONTROL_REQUEST_FLOW = 0,
    CONTROL_FLOW_NONE = 1,
    CONTROL_FLOW_XONXOFF = 2,
    CONTROL_FLOW_HARDWARE = 3,
    CONTROL_BREAK_ON = 5,
    CONTROL_BREAK_OFF = 6,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
};

/// The longest subnegotiation a server may send: COM-PORT-OPTION's longest is six
/// bytes (a bit rate), so anything near this is no serial server's.
constexpr std::size_t kMaxSubnegotiation = 64;
/// How many option commands a server may send on one connection. The client answers
/// each change of an option once, so a server that keeps asking gets no echo; past this
/// it is taken for broken rather than served for ever.
constexpr unsigned kMaxOptionCommands = 256;

/// Appends `data` to `out` with every IAC doubled, as telnet carries a data byte 255.
void escape(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>& out);

/// Appends IAC SB COM-PORT-OPTION `command` `value...` IAC SE, the value escaped.
void com_port_command(std::uint8_t command, const std::uint8_t* value, std::size_t len,
                      std::vector<std::uint8_t>& out);

/// The client's side of one connection: takes what the server sends, hands on the
/// data bytes, answers option requests, and keeps what the server said of the line.
/// A server's framing is followed across any split of the stream into reads.
class Client {
  public:
    /// What the client asks for as it starts: binary both ways and COM-PORT-OPTION.
    /// Appended to `out`.
    void start(std::vector<std::uint8_t>& out);

    /// Feeds `len` received bytes. The data among them is appended to `data`; replies
    /// to the server's option requests to `reply`. False once the server has broken
    /// the protocol (an overlong subnegotiation, a flood of option commands, an answer
    /// of the wrong size); everything after that is ignored.
    bool feed(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>& data,
              std::vector<std::uint8_t>& reply);

    bool broken() const { return broken_; }

    /// The state of an option at either end, as the talk has settled it so far.
    enum class Answer { none, yes, no };
    /// The server's answer to our WILL (it says DO or DONT), or to our DO (WILL, WONT).
    Answer ours(std::uint8_t option) const { return us_[option]; }
    Answer theirs(std::uint8_t option) const { return them_[option]; }

    /// The value of the latest answer to `command` (1 to 4 bytes, big-endian), and how
    /// many answers to it came so far.
    std::uint32_t answer_value(std::uint8_t command) const { return answers_[command].value; }
    /// The value of the first answer to `command`.
    std::uint32_t first_answer(std::uint8_t command) const { return answers_[command].first; }
    unsigned answer_count(std::uint8_t command) const { return answers_[command].count; }

    /// The server's latest modem state (RFC 2217's bits: 0x10 CTS, 0x20 DSR, 0x40 RI,
    /// 0x80 CD), and the line state bits it reported since the last take.
    std::uint8_t modem_state() const { return modem_state_; }
    std::uint8_t take_line_state() {
        const std::uint8_t bits = line_state_;
        line_state_ = 0;
        return bits;
    }
    /// The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not yet said
    /// resume.
    bool suspended() const { return suspended_; }
    /// A purge of the server's receive buffer was asked for: the data that arrives
    /// before the server's answer to it was sent before the purge, and is dropped.
    void discard_until_purged() { ++purges_unanswered_; }
    bool discarding() const { return purges_unanswered_ > 0; }
    /// For a server that never answers a purge.
    void stop_discarding() { purges_unanswered_ = 0; }

  private:
    void option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t>& reply);
    void subnegotiation();

    enum class State { data, iac, option, sb, sb_iac };
    State state_ = State::data;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_[kMaxSubnegotiation];
    std::size_t sb_len_ = 0;
    bool broken_ = false;
    unsigned option_commands_ = 0;
    Answer us_[256] = {};
    Answer them_[256] = {};
    bool asked_us_[256] = {};
    bool asked_them_[256] = {};
    struct Received {
        std::uint32_t first = 0;
        std::uint32_t value = 0;
        unsigned count = 0;
    };
    Received answers_[256] = {};
    std::uint8_t modem_state_ = 0;
    std::uint8_t line_state_ = 0;
    bool suspended_ = false;
    unsigned purges_unanswered_ = 0;
};

}  // namespace telnet

#endif
