// A serial server on loopback for the network port's tests: RFC 2217 as a server
// speaks it, decoded here by its own hand (never by the port's code), or a raw stream;
// with the ways a server can go wrong. It serves one connection at a time.
#ifndef ZENTRAVA_TESTS_FAKE_SERIAL_SERVER_H
#define ZENTRAVA_TESTS_FAKE_SERIAL_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct ServerScript {
    bool telnet = true;
    bool refuse_com_port = false;    ///< DONT COM-PORT-OPTION
    bool refuse_binary = false;      ///< DONT and WONT BINARY
    bool silent = false;             ///< answers no option at all
    std::uint32_t rate_answer = 0;   ///< the bit rate it answers to a set; 0: the one asked
    bool short_rate_answer = false;  ///< the bit rate's answer two bytes long
    bool flood = false;              ///< hundreds of option offers before anything else
    bool close_at_once = false;      ///< closes the connection as it accepts it
    bool answer_purges = true;
    /// Never reads what the client sends, with a receive buffer of a few KiB: a server
    /// stuck with its line.
    bool deaf = false;
    /// Sent (as data) when a purge of the server's receive buffer arrives, before the
    /// purge's answer: what was on its way to the client as the purge was asked for.
    Bytes before_purge_answer;
};

/// One COM-PORT-OPTION command the server received.
struct ComCommand {
    std::uint8_t command;
    Bytes value;
};

class FakeSerialServer {
  public:
    explicit FakeSerialServer(ServerScript script);
    ~FakeSerialServer();

    /// `rfc2217://127.0.0.1:PORT` or `socket://...`, by the script.
    std::string url() const;
    int port() const { return port_; }

    /// Data bytes received so far, telnet's framing taken off.
    Bytes data();
    std::vector<ComCommand> commands();
    /// The bit rate the line is set to now (starts at 19200).
    std::uint32_t rate();
    /// Sends bytes as they are (nothing escaped), in pieces of `piece` bytes with a
    /// short pause after each, so that the client reads them in as many reads.
    void send_raw(const Bytes& bytes, std::size_t piece = 0);
    /// Sends data, with telnet's IAC doubled when the script speaks telnet.
    void send_data(const Bytes& bytes, std::size_t piece = 0);
    /// Ends the connection, once there is one.
    void close_client();
    /// Waits up to `ms` until `done` holds.
    bool wait_until(const std::function<bool()>& done, int ms = 5000);

  private:
    void serve();
    void feed(std::uint8_t b);
    void on_option(std::uint8_t verb, std::uint8_t opt);
    void on_command(const Bytes& sb);
    void send_locked(const Bytes& bytes);

    ServerScript script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> client_{-1};
    std::mutex fd_lock_;  ///< the client's descriptor against its close
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    Bytes data_;
    std::vector<ComCommand> commands_;
    std::uint32_t rate_ = 19200;
    enum class State { data, iac, option, sb, sb_iac } state_ = State::data;
    std::uint8_t verb_ = 0;
    Bytes sb_;
    std::thread thread_;
};

#endif
