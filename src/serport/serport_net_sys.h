// What the network port needs of the system: one TCP stream, a wait on it that another
// thread can cut short, and the system's errors. CMake picks serport_net_posix.cpp
// (with serport_net_linux.cpp or serport_net_generic.cpp for what only Linux offers) or
// serport_net_win32.cpp (Winsock). Every call leaves the system's last error (errno,
// or GetLastError) as the failing call set it.
#ifndef ZENTRAVA_SERPORT_NET_SYS_H
#define ZENTRAVA_SERPORT_NET_SYS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

using NetClock = std::chrono::steady_clock;

/// The thread's last system error, and setting it: how a failure seen on the I/O
/// thread reaches the caller's thread.
int net_last_error();
void net_set_error(int code);

/// Starts the port's I/O thread. On POSIX it takes no signal meant for the process, so
/// that an interrupt reaches the caller's thread and cuts short a wait there (the
/// connection, the negotiation). Throws std::system_error as std::thread does.
std::thread net_start_thread(std::function<void()> body);

/// One connected TCP stream, closed by the destructor.
class NetStream {
  public:
    NetStream();
    ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    /// Resolves `host` (a name or an address) and connects to the first of its
    /// addresses that answers, by `deadline`; the stream never blocks after that, sends
    /// every write at once (no Nagle delay), and keeps the connection alive. False,
    /// with the last error set: the resolver's, the connection's, a time-out's, or an
    /// interrupt's.
    bool connect(const char* host, const char* port, NetClock::time_point deadline);

    /// Bytes the system took (0: none now, try after a wait); -1 on a failure.
    long send(const std::uint8_t* data, std::size_t len);
    static constexpr long kClosed = -2;
    /// Bytes received; 0: none now; kClosed: the peer ended the stream; -1: a failure.
    long receive(std::uint8_t* buf, std::size_t len);
    /// Waits up to `timeout_ms` for input, for room to send (`want_output`) or for
    /// wake(); any of them, or none, may have happened. False on a failure of the
    /// wait itself, an interrupt (EINTR) among them.
    bool wait(bool want_input, bool want_output, int timeout_ms);
    /// Ends a wait() now, or the next one at once. From any thread.
    void wake();
    /// Bytes sent that the peer has not yet acknowledged; -1 where the system cannot
    /// say.
    long unacknowledged();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
