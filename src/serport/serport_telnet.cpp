#include "serport_telnet.h"

namespace telnet {

namespace {

// What this client takes part in: binary both ways, so that no CR is ever stuffed or
// folded; COM-PORT-OPTION at our end, the server being the one that is told; and
// suppress-go-ahead, which costs nothing and many servers offer at once. Everything
// else a server offers or asks for is refused.
bool wanted_here(std::uint8_t opt) {
    return opt == OPT_BINARY || opt == OPT_COM_PORT || opt == OPT_SGA;
}
bool wanted_there(std::uint8_t opt) {
    return opt == OPT_BINARY || opt == OPT_SGA;
}

void put_option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {IAC, verb, opt});
}

/// The size of the value each of the server's answers carries; 0 for one that carries
/// none, -1 for a text (the signature) or a command this client does not know.
int value_size(std::uint8_t answer) {
    switch (answer) {
        case kAnswer + SET_BAUDRATE: return 4;
        case kAnswer + SET_DATASIZE:
        case kAnswer + SET_PARITY:
        case kAnswer + SET_STOPSIZE:
        case kAnswer + SET_CONTROL:
        case kAnswer + NOTIFY_LINESTATE:
        case kAnswer + NOTIFY_MODEMSTATE:
        case kAnswer + SET_MODEMSTATE_MASK:
        case kAnswer + PURGE_DATA: return 1;
        case kAnswer + FLOWCONTROL_SUSPEND:
        case kAnswer + FLOWCONTROL_RESUME: return 0;
        default: return -1;
    }
}

}  // namespace

void escape(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC) out.push_back(IAC);
    }
}

void com_port_command(std::uint8_t command, const std::uint8_t* value, std::size_t len,
                      std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {IAC, SB, OPT_COM_PORT, command});
    escape(value, len, out);
    out.insert(out.end(), {IAC, SE});
}

void Client::start(std::vector<std::uint8_t>& out) {
    asked_us_[OPT_BINARY] = asked_them_[OPT_BINARY] = asked_us_[OPT_COM_PORT] = true;
    put_option(WILL, OPT_BINARY, out);
    put_option(DO, OPT_BINARY, out);
    put_option(WILL, OPT_COM_PORT, out);
}

bool Client::feed(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>& data,
                  std::vector<std::uint8_t>& reply) {
    for (std::size_t i = 0; i < len && !broken_; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
            case State::data:
                if (b == IAC) {
                    state_ = State::iac;
                } else if (purges_unanswered_ == 0) {
                    data.push_back(b);
                }
                break;
            case State::iac:
                state_ = State::data;
                if (b == IAC) {
                    if (purges_unanswered_ == 0) data.push_back(IAC);
                } else if (b >= WILL) {
                    verb_ = b;
                    state_ = State::option;
                } else if (b == SB) {
                    sb_len_ = 0;
                    state_ = State::sb;
                }  // every other command (NOP, GA, a stray SE...) means nothing here
                break;
            case State::option:
                state_ = State::data;
                option(verb_, b, reply);
                break;
            case State::sb:
                if (b == IAC) {
                    state_ = State::sb_iac;
                } else if (sb_len_ == kMaxSubnegotiation) {
                    broken_ = true;
                } else {
                    sb_[sb_len_++] = b;
                }
                break;
            case State::sb_iac:
                if (b == SE) {
                    state_ = State::data;
                    subnegotiation();
                } else if (b == IAC && sb_len_ < kMaxSubnegotiation) {
                    sb_[sb_len_++] = IAC;
                    state_ = State::sb;
                } else {
                    broken_ = true;
                }
                break;
        }
    }
    return !broken_;
}

// Each side's state changes only on a request that changes it, and only a change is
// answered: two ends that disagree settle at once instead of answering each other for
// ever.
void Client::option(std::uint8_t verb, std::uint8_t opt, std::vector<std::uint8_t>& reply) {
    if (++option_commands_ > kMaxOptionCommands) {
        broken_ = true;
        return;
    }
    switch (verb) {
        case DO:
            if (!wanted_here(opt)) {
                if (us_[opt] != Answer::no) put_option(WONT, opt, reply);
                us_[opt] = Answer::no;
            } else if (us_[opt] != Answer::yes) {
                if (!asked_us_[opt]) put_option(WILL, opt, reply);
                us_[opt] = Answer::yes;
            }
            break;
        case DONT:
            if (us_[opt] == Answer::yes) put_option(WONT, opt, reply);
            us_[opt] = Answer::no;
            break;
        case WILL:
            if (!wanted_there(opt)) {
                if (them_[opt] != Answer::no) put_option(DONT, opt, reply);
                them_[opt] = Answer::no;
            } else if (them_[opt] != Answer::yes) {
                if (!asked_them_[opt]) put_option(DO, opt, reply);
                them_[opt] = Answer::yes;
            }
            break;
        case WONT:
            if (them_[opt] == Answer::yes) put_option(DONT, opt, reply);
            them_[opt] = Answer::no;
            break;
    }
    // A request of ours is answered once; after that the server's word is a request.
    if (verb == DO || verb == DONT) {
        asked_us_[opt] = false;
    } else {
        asked_them_[opt] = false;
    }
}

void Client::subnegotiation() {
    if (sb_len_ < 2 || sb_[0] != OPT_COM_PORT) return;  // another option's: nothing to us
    const std::uint8_t answer = sb_[1];
    const int size = value_size(answer);
    if (size < 0) return;
    if (sb_len_ - 2 != static_cast<std::size_t>(size)) {
        broken_ = true;
        return;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < sb_len_; ++i) value = value << 8 | sb_[i];
    Received& r = answers_[answer - kAnswer];
    if (r.count == 0) r.first = value;
    r.value = value;
    ++r.count;
    switch (answer - kAnswer) {
        case NOTIFY_LINESTATE: line_state_ |= static_cast<std::uint8_t>(value); break;
        case NOTIFY_MODEMSTATE: modem_state_ = static_cast<std::uint8_t>(value); break;
        case FLOWCONTROL_SUSPEND: suspended_ = true; break;
        case FLOWCONTROL_RESUME: suspended_ = false; break;
        case PURGE_DATA:
            // 1: the server's receive buffer, 3: both; 2 is its transmit buffer alone.
            if ((value == 1 || value == 3) && purges_unanswered_ > 0) --purges_unanswered_;
            break;
        default: break;
    }
}

}  // namespace telnet
