// SerPort over TCP, to a serial server: the same two 4096-byte queues and I/O thread as
// a local device, with the stream (serport_net_sys.h) in place of the device and, for
// RFC 2217, telnet's framing (serport_telnet.h) between them.
//
// RFC 2217's line settings are sent once, at Open, and each answer is checked: a server
// that sets another bit rate than asked, or refuses to set the line at all, fails Open
// rather than carry an upload at the wrong rate. Nothing of the line is sent again until
// Close gives the server back the settings it had.
//
// A drain cannot ask the server's queue or its line. It waits until the server has
// taken every byte (where the system tells what the peer has acknowledged), and until
// the last of them could have left the wire at the line's pace, counted from when the
// stream took them: never earlier than a line of that rate could have sent them.
#include "serport_net.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "serport_impl.h"
#include "serport_net_sys.h"
#include "serport_os.h"
#include "serport_ring.h"
#include "serport_telnet.h"

namespace {

using std::chrono::milliseconds;

// How long the thread sleeps when nothing happens; it is woken for everything that
// matters, so this only bounds how long a missed wake-up could go unnoticed.
constexpr int kIdlePollMs = 500;
// How long a drain lets the stream take no byte, or the server acknowledge none, before
// it calls the connection stuck: as a local device's drain.
constexpr milliseconds kStallLimit{3000};
// The most data bytes sent in one go: a whole queue, as TCP wants few large writes.
constexpr unsigned kSendChunk = SERPORT_QUEUE_SIZE;
// How long Close gives the server to take the settings it is given back.
constexpr milliseconds kRestoreLimit{500};

constexpr const char* kRfc2217Scheme = "rfc2217://";
constexpr const char* kSocketScheme = "socket://";

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.' || c == '%' || host_char(c);
}

/// Each setting's request to the server, a value of 0 asking for the present one.
struct LineSettings {
    std::uint32_t bitrate = 0;
    std::uint8_t data_size = 0, parity = 0, stop_size = 0, flow = 0;
};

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

class SerPort_Net : public SerPort_Impl {
  public:
    SerPort_Net(bool rfc2217, const LineDesc& line)
        : rfc2217_(rfc2217),
          byte_time_(std::chrono::duration_cast<NetClock::duration>(std::chrono::nanoseconds(
              1000000000LL * (1 + line.data_bits + line.stop_bits + (line.parity != Parity::none)) /
              line.bitrate))) {}
    ~SerPort_Net() override;

    int open(const NetName& name, const LineDesc& line);

    unsigned write(const std::uint8_t* data, unsigned len) override;
    unsigned read(std::uint8_t* buf, unsigned len) override;
    unsigned pending() override { return rx_.count(); }
    int wait_reads(int timeout_ms) override;
    int wait_writes() override;
    int purge(bool tx, bool rx) override;
    int modem(ModemLine line, bool on) override;
    int flow(int mode) override;
    int send_break() override;
    int line_state() override;
    int com_status(SerPort_INFO& info) override;

  private:
    struct Queue : ByteRing {
        std::mutex lock;
    };

    void run();
    bool receive_some();
    bool send_some();
    bool output_waiting();
    void control(const std::vector<std::uint8_t>& bytes);
    int control_command(std::uint8_t command, std::uint8_t value);
    void fail(int code);
    void changed();
    int negotiate(const LineDesc& line);
    template <typename Done>
    bool pump_until(Done done, NetClock::time_point deadline);
    int wait_for_queue();
    int wait_for_server();
    int failed(int sp_error) const {
        net_set_error(failure_);
        return sp_error;
    }

    const bool rfc2217_;
    const NetClock::duration byte_time_;
    NetStream stream_;
    Queue tx_, rx_;

    /// The telnet client and the receiving end of the stream: one reader at a time, the
    /// thread's or a wait's last look.
    std::mutex receive_lock_;
    telnet::Client telnet_;
    NetClock::time_point purge_deadline_{};

    /// The sending end: one writer at a time, so that telnet's commands and the data
    /// go out whole and in order.
    std::mutex send_lock_;
    std::vector<std::uint8_t> control_;  ///< telnet commands waiting to go
    std::vector<std::uint8_t> wire_;     ///< bytes on their way, as the stream carries them
    std::size_t wire_sent_ = 0;
    unsigned wire_data_ = 0;            ///< data bytes in wire_, for the line's pace
    NetClock::time_point line_free_{};  ///< when the line has sent all handed so far
    /// When the stream last took a byte; read without the lock by a drain, which holds
    /// the waits' lock while the sender may want it.
    std::atomic<NetClock::rep> last_progress_{0};
    std::atomic<bool> sending_{false};  ///< wire_ holds bytes not yet sent
    std::atomic<bool> suspended_{false};

    /// Every wait below sleeps on this, and everything it waits for notifies it.
    std::mutex wait_lock_;
    std::condition_variable changed_;

    std::atomic<bool> stop_{false};
    std::atomic<int> failure_{0};
    std::thread thread_;
    LineSettings found_;  ///< the server's line as Open found it
    bool negotiated_ = false;
    NetClock::duration round_trip_{};
};

void SerPort_Net::changed() {
    std::lock_guard<std::mutex> lock(wait_lock_);
    changed_.notify_all();
}

void SerPort_Net::fail(int code) {
    int none = 0;
    failure_.compare_exchange_strong(none, code);
    changed();
}

bool SerPort_Net::output_waiting() {
    std::lock_guard<std::mutex> lock(send_lock_);
    return sending_ || tx_.count() > 0 || !control_.empty();
}

void SerPort_Net::run() {
    while (!stop_ && failure_ == 0) {
        const bool room = rx_.count() < SERPORT_QUEUE_SIZE;
        if (!stream_.wait(room, sending_ || (!suspended_ && tx_.count() > 0), kIdlePollMs)) {
            fail(net_last_error());
            break;
        }
        if (stop_) break;
        if (!receive_some() || !send_some()) break;
    }
    changed();
}

/// Takes what the stream has, while the receive queue has room for it. False once the
/// connection has failed (failure_ set).
bool SerPort_Net::receive_some() {
    std::uint8_t buf[SERPORT_QUEUE_SIZE];
    std::vector<std::uint8_t> data, reply;
    bool got = false;
    {
        std::lock_guard<std::mutex> lock(receive_lock_);
        for (;;) {
            const unsigned room = SERPORT_QUEUE_SIZE - rx_.count();
            if (room == 0) break;
            const long n = stream_.receive(buf, room);
            if (n == 0) break;
            if (n < 0) {
                fail(n == NetStream::kClosed ? SP_NET_CLOSED : net_last_error());
                return false;
            }
            got = true;
            data.clear();
            if (!rfc2217_) {
                data.assign(buf, buf + n);
            } else {
                // Data that the server sent before it purged is no answer to anything
                // sent after the purge; a server that never says it purged is waited for
                // a few round trips at most.
                if (telnet_.discarding() && NetClock::now() > purge_deadline_) {
                    telnet_.stop_discarding();
                }
                if (!telnet_.feed(buf, static_cast<std::size_t>(n), data, reply)) {
                    fail(SP_NET_BROKEN);
                    return false;
                }
                suspended_ = telnet_.suspended();
            }
            if (!data.empty()) {
                std::lock_guard<std::mutex> rx_lock(rx_.lock);
                rx_.push(data.data(), static_cast<unsigned>(data.size()));
            }
        }
    }
    if (!reply.empty()) control(reply);
    // The server's answers are waited for too (Open's), so any input is news; a look
    // that found nothing wakes nobody.
    if (got) changed();
    return true;
}

/// Sends telnet's commands first, then queued data, while the stream takes them. False
/// once the connection has failed.
bool SerPort_Net::send_some() {
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(send_lock_);
        for (;;) {
            if (wire_sent_ == wire_.size()) {
                wire_.clear();
                wire_sent_ = 0;
                wire_data_ = 0;
                if (!control_.empty()) {
                    wire_.swap(control_);
                } else if (!suspended_ && tx_.count() > 0) {
                    std::uint8_t chunk[kSendChunk];
                    unsigned n;
                    {
                        std::lock_guard<std::mutex> tx_lock(tx_.lock);
                        n = tx_.pop(chunk, kSendChunk);
                    }
                    if (rfc2217_) {
                        telnet::escape(chunk, n, wire_);
                    } else {
                        wire_.assign(chunk, chunk + n);
                    }
                    wire_data_ = n;
                }
                sending_ = !wire_.empty();
                if (wire_.empty()) break;
            }
            const long n = stream_.send(wire_.data() + wire_sent_, wire_.size() - wire_sent_);
            if (n < 0) {
                fail(net_last_error());
                return false;
            }
            if (n == 0) break;
            wire_sent_ += static_cast<std::size_t>(n);
            moved = true;
            const NetClock::time_point now = NetClock::now();
            last_progress_ = now.time_since_epoch().count();
            if (wire_sent_ == wire_.size() && wire_data_ > 0) {
                // The line sends them from the moment the stream took them at the
                // earliest, and not before it has sent what came before them.
                line_free_ = std::max(line_free_, now) + wire_data_ * byte_time_;
            }
        }
        if (wire_sent_ == wire_.size()) sending_ = false;
    }
    if (moved) changed();
    return true;
}

void SerPort_Net::control(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(send_lock_);
        control_.insert(control_.end(), bytes.begin(), bytes.end());
    }
    if (send_some() && output_waiting()) stream_.wake();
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
template <typename Done>
bool SerPort_Net::pump_until(Done done, NetClock::time_point deadline) {
    while (failure_ == 0) {
        if (!send_some() || !receive_some()) return false;
        if (done()) return true;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - NetClock::now());
        if (left.count() <= 0) return done();
        if (!stream_.wait(true, sending_,
                          static_cast<int>(std::min<long long>(left.count(), 100)))) {
            fail(net_last_error());
        }
    }
    return false;
}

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

int SerPort_Net::open(const NetName& name, const LineDesc& line) {
    if (!stream_.connect(name.host.c_str(), name.port.c_str(),
                         NetClock::now() + kNetConnectTimeout)) {
        return SP_ERR_CREATEFILE;
    }
    if (rfc2217_) {
        if (negotiate(line) != 0) {
            if (failure_ != 0) net_set_error(failure_);
            return SP_ERR_CREATEFILE;
        }
        // DTR and RTS raised, as on a local line; a server whose port has no such lines
        // may refuse, which is no failure there either.
        control_command(telnet::SET_CONTROL, telnet::CONTROL_DTR_ON);
        control_command(telnet::SET_CONTROL, telnet::CONTROL_RTS_ON);
    }
    try {
        thread_ = net_start_thread([this] { run(); });
    } catch (const std::system_error& e) {
        net_set_error(e.code().value());
        return SP_ERR_CREATETHREAD;
    }
    return 0;
}

SerPort_Net::~SerPort_Net() {
    if (thread_.joinable()) {
        stop_ = true;
        stream_.wake();
        thread_.join();
    }
    // Unsent output is discarded, as on a local line; the server's line gets back the
    // settings Open found, within a bound, should the server be stuck.
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.clear();
    }
    if (!negotiated_ || failure_ != 0) return;
    std::vector<std::uint8_t> out;
    put_settings(found_, out);
    control(out);
    const auto deadline = NetClock::now() + kRestoreLimit;
    pump_until([this] { return !output_waiting(); }, deadline);
}

unsigned SerPort_Net::write(const std::uint8_t* data, unsigned len) {
    unsigned queued;
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        queued = tx_.push(data, len);
    }
    // Sent from here, not by the thread: spares the thread's turn between an answer and
    // the next record. The stream never blocks, so this never waits on the server. A
    // failure is the thread's to meet, as on a local line.
    if (send_some() && output_waiting()) stream_.wake();
    return queued;
}

unsigned SerPort_Net::read(std::uint8_t* buf, unsigned len) {
    unsigned n;
    bool was_full;
    {
        std::lock_guard<std::mutex> lock(rx_.lock);
        was_full = rx_.count() == SERPORT_QUEUE_SIZE;
        n = rx_.pop(buf, len);
    }
    // The thread stopped reading the stream for lack of room; now there is some.
    if (was_full && n > 0) stream_.wake();
    return n;
}

int SerPort_Net::wait_reads(int timeout_ms) {
    auto arrived = [this] { return rx_.count() > 0 || failure_ != 0; };
    {
        std::unique_lock<std::mutex> lock(wait_lock_);
        changed_.wait_for(lock, milliseconds(timeout_ms), arrived);
    }
    // The time is up by our clock: the stream is looked at once more before this is
    // called silence (the clock also ran while the process was stopped).
    if (!arrived()) receive_some();
    if (rx_.count() == 0 && failure_ != 0) return failed(SP_ERR_WAITFORSINGLEOBJECT);
    return static_cast<int>(rx_.count());
}

/// Until the stream has taken every queued byte: as long as it takes some, and at most
/// kStallLimit without progress.
int SerPort_Net::wait_for_queue() {
    auto empty = [this] { return (tx_.count() == 0 && !sending_) || failure_ != 0; };
    // A drain's start counts as progress: the limit is on the stream's silence from here.
    NetClock::rep progress =
        std::max(last_progress_.load(), NetClock::now().time_since_epoch().count());
    std::unique_lock<std::mutex> lock(wait_lock_);
    while (!changed_.wait_for(lock, milliseconds(100), empty)) {
        if (last_progress_ > progress) progress = last_progress_;
        if (NetClock::now() - NetClock::time_point(NetClock::duration(progress)) < kStallLimit) {
            continue;
        }
        // Out of time by our clock: the stream is offered the bytes once more first.
        lock.unlock();
        const bool alive = send_some();
        lock.lock();
        if (empty() || !alive) break;
        if (last_progress_ > progress) continue;
        net_set_error(ETIMEDOUT);
        return SP_ERR_FLUSHFILEBUFFERS;
    }
    return failure_ != 0 ? failed(SP_ERR_FLUSHFILEBUFFERS) : 0;
}

/// Until the server has acknowledged every byte, where the system can tell: at most
/// kStallLimit without one more acknowledged.
int SerPort_Net::wait_for_server() {
    long last = stream_.unacknowledged();
    auto stalled_at = NetClock::now() + kStallLimit;
    while (last > 0 && failure_ == 0) {
        // A server acknowledges with its next bytes, as often as not (the target's
        // answer): their arrival wakes this at once. A bare acknowledgement is seen at
        // the next look.
        {
            std::unique_lock<std::mutex> lock(wait_lock_);
            changed_.wait_for(lock, milliseconds(1));
        }
        const long now = stream_.unacknowledged();
        if (now != last) {
            last = now;
            stalled_at = NetClock::now() + kStallLimit;
        } else if (NetClock::now() > stalled_at) {
            net_set_error(ETIMEDOUT);
            return SP_ERR_FLUSHFILEBUFFERS;
        }
    }
    return failure_ != 0 ? failed(SP_ERR_FLUSHFILEBUFFERS) : 0;
}

int SerPort_Net::wait_writes() {
    const int result = wait_for_queue();
    if (result != 0) return result;
    NetClock::time_point line_free;
    {
        std::lock_guard<std::mutex> lock(send_lock_);
        line_free = line_free_;
    }
    // The line's pace first: by the time the line could have sent the last byte, a
    // healthy server has long acknowledged it, and the look below costs nothing.
    std::this_thread::sleep_until(line_free);
    return wait_for_server();
}

int SerPort_Net::purge(bool tx, bool rx) {
    if (tx) {
        std::lock_guard<std::mutex> lock(send_lock_);
        std::lock_guard<std::mutex> tx_lock(tx_.lock);
        tx_.clear();
        // What has begun to go must go whole; what has not is dropped with the queue.
        if (wire_sent_ == 0 && wire_data_ > 0) {
            wire_.clear();
            wire_data_ = 0;
            sending_ = false;
        }
    }
    if (rx) {
        std::lock_guard<std::mutex> lock(receive_lock_);
        std::lock_guard<std::mutex> rx_lock(rx_.lock);
        rx_.clear();
        if (rfc2217_) {
            telnet_.discard_until_purged();
            purge_deadline_ = NetClock::now() + 4 * round_trip_ + milliseconds(50);
        }
    }
    if (rfc2217_) {
        const std::uint8_t which = tx && rx ? 3 : rx ? 1 : 2;
        control_command(telnet::PURGE_DATA, which);
    }
    if (rx) stream_.wake();  // room again, should the thread have stopped reading
    if (failure_ != 0) return failed(SP_ERR_PURGECOMM);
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

}  // namespace

bool parse_net_name(const char* name, NetName& out) {
    const bool rfc2217 = starts_with(name, kRfc2217Scheme);
    if (!rfc2217 && !starts_with(name, kSocketScheme)) return false;
    const std::string rest(name + std::strlen(rfc2217 ? kRfc2217Scheme : kSocketScheme));
    std::string host;
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close < 2) return false;
        host = rest.substr(1, close - 1);
        if (!std::all_of(host.begin(), host.end(), ipv6_char)) return false;
        colon = close + 1;
    } else {
        colon = rest.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        host = rest.substr(0, colon);
        if (!std::all_of(host.begin(), host.end(), host_char)) return false;
    }
    // The longest name DNS allows.
    if (host.size() > 253 || colon >= rest.size() || rest[colon] != ':') return false;
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long number = std::stol(port);
    if (number < 1 || number > 65535) return false;
    out.rfc2217 = rfc2217;
    out.host = host;
    out.port = std::to_string(number);
    return true;
}

bool serport_net_name(const char* name) {
    return starts_with(name, kRfc2217Scheme) || starts_with(name, kSocketScheme);
}

int serport_net_open(std::unique_ptr<SerPort_Impl>& port, const char* name, int bitrate,
                     const char* mode) {
    const std::optional<LineDesc> line = describe_line(bitrate, mode);
    if (!line) return SP_ERR_INVALID_ARG;
    NetName where;
    if (!parse_net_name(name, where)) {
        net_set_error(SP_NET_BAD_NAME);
        return SP_ERR_CREATEFILE;
    }
    auto net = std::make_unique<SerPort_Net>(where.rfc2217, *line);
    SerPort_Net& opened = *net;
    port = std::move(net);
    return opened.open(where, *line);
}
