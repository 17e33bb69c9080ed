// SerPort over TCP, to a serial server: the same two 4096-byte queues and I/O thread as
// a local device, with the stream (serport_net_sys.h) in place of the device and, for
// RFC 2217, telnet's framing (serport_telnet.h) between them.
//
// RFC 2217's line settings are sent once, at Open, and each answer is checked: a server
// that sets another bit rate than asked, or refuses to set the line at all, fails Open
// rather than carry an upload at the wrong rate. Nothing of the line is sent again until
// Close gives the server back the settings it had.
//
// A drain cannot ask the server's queue or its line. It waits until the stream has
// taken every byte, until the last of them could have left the wire at the line's pace,
// counted from when the stream took them, and (where the system tells what the peer has
// acknowledged) until the server has them: never earlier than a line of that rate could
// have sent them.
#include <system_error>

#include "serport_net_port.h"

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

}  // namespace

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
