// The network port's stream over Winsock. The wait is WSAWaitForMultipleEvents on the
// socket's event and a wake-up event of our own, as a pipe serves on POSIX.
// Winsock's headers before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "serport.h"
#include "serport_net_sys.h"

namespace {

/// Winsock is started once for the process, and left running: the process's end
/// releases it.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

DWORD ms_until(NetClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 1000));
}

bool connect_one(SOCKET s, const addrinfo& addr, NetClock::time_point deadline) {
    if (::connect(s, addr.ai_addr, static_cast<int>(addr.ai_addrlen)) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    for (;;) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const DWORD ms = ms_until(deadline);
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
        const int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready == SOCKET_ERROR) return false;
        if (ready > 0) break;
        if (NetClock::now() >= deadline) {
            WSASetLastError(WSAETIMEDOUT);
            return false;
        }
    }
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return false;
    WSASetLastError(err);
    return err == 0;
}

/// No Nagle delay (see the POSIX stream), and keep-alive probes after 10 s, every 5 s.
bool tune(SOCKET s) {
    const BOOL on = TRUE;
    tcp_keepalive keepalive{1, 10000, 5000};
    DWORD returned = 0;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
               0 &&
           setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) ==
               0 &&
           WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}

}  // namespace

struct NetStream::Impl {
    SOCKET s = INVALID_SOCKET;
    WSAEVENT socket_event = WSA_INVALID_EVENT;
    HANDLE wake_event = nullptr;
    ~Impl() {
        if (s != INVALID_SOCKET) closesocket(s);
        if (socket_event != WSA_INVALID_EVENT) WSACloseEvent(socket_event);
        if (wake_event != nullptr) CloseHandle(wake_event);
    }
};

// Ctrl+C comes as a call on a thread of the system's own: nothing to keep away.
std::thread net_start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

int net_last_error() {
    return static_cast<int>(GetLastError());
}

void net_set_error(int code) {
    SetLastError(static_cast<DWORD>(code));
}

NetStream::NetStream() : impl_(new Impl) {}
NetStream::~NetStream() = default;

bool NetStream::connect(const char* host, const char* port, NetClock::time_point deadline) {
    if (!winsock_started()) return false;
    impl_->wake_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    impl_->socket_event = WSACreateEvent();
    if (impl_->wake_event == nullptr || impl_->socket_event == WSA_INVALID_EVENT) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &found);
    if (rc != 0) {
        WSASetLastError(rc);
        return false;
    }
    std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> addresses(found, freeaddrinfo);
    int err = WSAEHOSTUNREACH;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            err = WSAGetLastError();
            continue;
        }
        u_long on = 1;
        if (ioctlsocket(s, FIONBIO, &on) == 0 && connect_one(s, *a, deadline) && tune(s) &&
            WSAEventSelect(s, impl_->socket_event, FD_READ | FD_WRITE | FD_CLOSE) == 0) {
            impl_->s = s;
            return true;
        }
        err = WSAGetLastError();
        closesocket(s);
        if (err == WSAETIMEDOUT) break;
    }
    WSASetLastError(err);
    return false;
}

long NetStream::send(const std::uint8_t* data, std::size_t len) {
    const int n = ::send(impl_->s, reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
    if (n != SOCKET_ERROR) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long NetStream::receive(std::uint8_t* buf, std::size_t len) {
    const int n = recv(impl_->s, reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
    if (n > 0) return n;
    if (n == 0) return kClosed;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

// The socket's event says that something happened since the last look; the caller
// tries both directions after every wait, so which one it was does not matter.
bool NetStream::wait(bool, bool, int timeout_ms) {
    const WSAEVENT events[2] = {impl_->socket_event, impl_->wake_event};
    const DWORD r =
        WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(timeout_ms), FALSE);
    if (r == WSA_WAIT_FAILED) return false;
    WSANETWORKEVENTS happened;
    return WSAEnumNetworkEvents(impl_->s, impl_->socket_event, &happened) == 0;
}

void NetStream::wake() {
    SetEvent(impl_->wake_event);
}

long NetStream::unacknowledged() {
    return -1;
}
