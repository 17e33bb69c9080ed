/*
 * Plays the server end of a telnet COM-port or raw TCP connection, on a background thread that the
 * constructor starts and the destructor joins. serve() accepts one client at a time and stores raw
 * bytes directly, or passes telnet bytes to feed(), which keeps the data and hands options to
 * on_option() and subnegotiations to on_command(). lock_ guards the received data, the commands
 * and the rate; fd_lock_ guards sending on, shutting down and closing the client's descriptor.
 * Where both are held, lock_ is taken first, and new code must keep that order.
 */
#include "fake_serial_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, COM_PORT = 44;

}  // namespace

FakeSerialServer::FakeSerialServer(ServerScript script) : script_(std::move(script)) {
    // Non-blocking, so that accept4() cannot hang the serving thread when a connection that poll()
    // reported has gone again.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int small = 2048;
    // Set before listen(), so that accepted sockets inherit the small buffer and a client's writes
    // soon back up.
    if (script_.deaf) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() then
    // writes back into addr.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() needs the listener, and a throw above then leaves no thread to
    // join.
    thread_ = std::thread([this] { serve(); });
}

FakeSerialServer::~FakeSerialServer() {
    // poll() in serve() waits at most 50 ms, so an idle thread notices the flag soon. The
    // descriptors are closed only after the join, when no other thread uses them.
    stop_ = true;
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
}

std::string FakeSerialServer::url() const {
    return std::string(script_.telnet ? "rfc2217://" : "socket://") +
           "127.0.0.1:" + std::to_string(port_);
}

Bytes FakeSerialServer::data() {
    std::lock_guard<std::mutex> lock(lock_);
    return data_;
}

std::vector<ComCommand> FakeSerialServer::commands() {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

std::uint32_t FakeSerialServer::rate() {
    std::lock_guard<std::mutex> lock(lock_);
    return rate_;
}

// Takes fd_lock_ itself, so the caller must not hold it, though it may hold lock_. One lock for
// the whole buffer keeps messages of two threads from mixing. Without a client the bytes are
// dropped.
void FakeSerialServer::send_locked(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(fd_lock_);
    const int fd = client_;
    for (std::size_t sent = 0; fd >= 0 && sent < bytes.size();) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error here instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void FakeSerialServer::send_raw(const Bytes& bytes, std::size_t piece) {
    // Zero means one piece. Five bytes with a piece of 2 go out as 2, 2 and 1, with a pause after
    // the first two only.
    if (piece == 0) piece = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        send_locked(Bytes(bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(at + n)));
        if (at + n < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void FakeSerialServer::send_data(const Bytes& bytes, std::size_t piece) {
    Bytes out;
    for (std::uint8_t b : bytes) {
        out.push_back(b);
        if (script_.telnet && b == IAC) out.push_back(IAC);
    }
    // Splitting comes after the doubling, so a piece may end between the two IACs of a pair.
    send_raw(out, piece);
}

void FakeSerialServer::close_client() {
    // A raw stream's client is open before the server has accepted it.
    wait_until([this] { return client_ >= 0; });
    // The serving thread sees the end and closes the descriptor itself.
    std::lock_guard<std::mutex> lock(fd_lock_);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
}

// Calls `done` at least once, even with `ms` at 0, and holds no lock meanwhile, so `done` may use
// data(), commands() or rate().
bool FakeSerialServer::wait_until(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeSerialServer::serve() {
    while (!stop_) {
        const int client = client_;
        // Only one descriptor is watched: while a client is connected, a further connection waits
        // in the listen queue.
        pollfd p{client >= 0 ? client : listener_, POLLIN, 0};
        // poll() ignores a negative descriptor, so a deaf server just sleeps out each 50 ms and
        // still notices stop_.
        if (client >= 0 && script_.deaf) p.fd = -1;
        if (poll(&p, 1, 50) <= 0) continue;
        if (client < 0) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (script_.close_at_once) {
                close(fd);
                continue;
            }
            std::lock_guard<std::mutex> lock(lock_);
            {
                std::lock_guard<std::mutex> fd_lock(fd_lock_);
                client_ = fd;
            }
            // A new connection starts outside any telnet command, but data, commands and the rate
            // carry over from the one before.
            state_ = State::data;
            if (script_.telnet && script_.flood) {
                Bytes offers;
                for (int i = 0; i < 400; ++i) {
                    offers.insert(offers.end(),
                                  {IAC, WILL, static_cast<std::uint8_t>(100 + i % 50)});
                    offers.insert(offers.end(),
                                  {IAC, WONT, static_cast<std::uint8_t>(100 + i % 50)});
                }
                send_locked(offers);
            }
            continue;
        }
        std::uint8_t buf[4096];
        const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
            // Closing and clearing under one lock keeps a sender from using a descriptor number
            // that the kernel may already have given to something else.
            std::lock_guard<std::mutex> lock(fd_lock_);
            close(client);
            client_ = -1;
            continue;
        }
        std::lock_guard<std::mutex> lock(lock_);
        for (ssize_t i = 0; i < n; ++i) {
            if (script_.telnet) {
                feed(buf[i]);
            } else {
                data_.push_back(buf[i]);
            }
        }
    }
}

// The state outlives a read, so a command split across reads is still put together. For example
// 255, 251, 44 becomes on_option(251, 44), and 255, 255 becomes one data byte 255.
void FakeSerialServer::feed(std::uint8_t b) {
    switch (state_) {
        case State::data:
            if (b == IAC) {
                state_ = State::iac;
            } else {
                data_.push_back(b);
            }
            break;
        case State::iac:
            state_ = State::data;
            if (b == IAC) {
                data_.push_back(IAC);
            } else if (b >= WILL) {
                verb_ = b;
                state_ = State::option;
            } else if (b == SB) {
                sb_.clear();
                state_ = State::sb;
            }
            break;
        case State::option:
            state_ = State::data;
            on_option(verb_, b);
            break;
        case State::sb:
            if (b == IAC) {
                state_ = State::sb_iac;
            } else {
                sb_.push_back(b);
            }
            break;
        case State::sb_iac:
            if (b == SE) {
                state_ = State::data;
                on_command(sb_);
            } else {
                sb_.push_back(b);
                state_ = State::sb;
            }
            break;
    }
}

void FakeSerialServer::on_option(std::uint8_t verb, std::uint8_t opt) {
    if (script_.silent) return;
    std::uint8_t answer;
    if (verb == WILL) {
        const bool refuse = (opt == COM_PORT && script_.refuse_com_port) ||
                            (opt == BINARY && script_.refuse_binary) ||
                            (opt != COM_PORT && opt != BINARY);
        answer = refuse ? DONT : DO;
    } else if (verb == DO) {
        answer = opt == BINARY && !script_.refuse_binary ? WILL : WONT;
    } else {
        // WONT and DONT get no reply, so the exchange ends here.
        return;
    }
    send_locked({IAC, answer, opt});
}

// Runs with lock_ held by serve(), so it uses commands_ and rate_ directly; calling rate() here
// would deadlock.
void FakeSerialServer::on_command(const Bytes& sb) {
    if (sb.size() < 2 || sb[0] != COM_PORT) return;
    const std::uint8_t command = sb[1];
    Bytes value(sb.begin() + 2, sb.end());
    commands_.push_back({command, value});
    if (script_.silent) return;
    Bytes answer = value;
    if (command == 1 && value.size() == 4) {  // SET-BAUDRATE
        std::uint32_t asked = 0;
        // Most significant byte first: 0, 0, 37, 128 gives 37 * 256 + 128 = 9600. A zero asks for
        // the current rate and changes nothing.
        for (std::uint8_t v : value) asked = asked << 8 | v;
        if (asked != 0) rate_ = script_.rate_answer != 0 ? script_.rate_answer : asked;
        answer = {static_cast<std::uint8_t>(rate_ >> 24), static_cast<std::uint8_t>(rate_ >> 16),
                  static_cast<std::uint8_t>(rate_ >> 8), static_cast<std::uint8_t>(rate_)};
        if (script_.short_rate_answer) answer.resize(2);
    } else if (command >= 2 && command <= 5 && value.size() == 1 && value[0] == 0) {
        answer = {static_cast<std::uint8_t>(command == 2   ? 7
                                            : command == 3 ? 3
                                            : command == 4 ? 2
                                                           : 1)};
    } else if (command == 12) {  // PURGE-DATA
        if (value == Bytes{1} || value == Bytes{3}) send_data(script_.before_purge_answer);
        if (!script_.answer_purges) return;
    }
    // An answer's code is the command plus 100, so 1 is answered by 101.
    Bytes out{IAC, SB, COM_PORT, static_cast<std::uint8_t>(command + 100)};
    for (std::uint8_t v : answer) {
        out.push_back(v);
        if (v == IAC) out.push_back(IAC);
    }
    out.insert(out.end(), {IAC, SE});
    send_locked(out);
}
