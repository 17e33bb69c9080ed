// The network port's stream over BSD sockets, for every POSIX system; what differs
// among them is in serport_net_os.h's pair.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serport.h"
#include "serport_net_os.h"
#include "serport_net_sys.h"

namespace {

bool non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int ms_until(NetClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

/// Connects `fd` to `addr` by `deadline`; false with errno set.
bool connect_one(int fd, const addrinfo& addr, NetClock::time_point deadline) {
    if (::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, ms_until(deadline));
        if (ready < 0) return false;
        if (ready > 0) break;
        if (NetClock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    errno = err;
    return err == 0;
}

/// Sends every write at once: a record is one write, and Nagle's wait for the
/// acknowledgement of the one before would add a delayed ACK's 40 ms to each.
bool tune(int fd) {
    const int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 && net_os_tune(fd);
}

}  // namespace

struct NetStream::Impl {
    int fd = -1;
    int wake_rd = -1, wake_wr = -1;
    ~Impl() {
        for (int f : {fd, wake_rd, wake_wr}) {
            if (f >= 0) close(f);
        }
    }
};

std::thread net_start_thread(std::function<void()> body) {
    // A new thread starts with its creator's mask: block, create, restore.
    sigset_t quiet, old;
    sigfillset(&quiet);
    // Signals a fault raises go to the thread that caused it, and must not be blocked.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&quiet, sig);
    }
    pthread_sigmask(SIG_BLOCK, &quiet, &old);
    struct Restore {
        sigset_t& old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{old};
    return std::thread(std::move(body));
}

int net_last_error() {
    return errno;
}

void net_set_error(int code) {
    errno = code;
}

NetStream::NetStream() : impl_(new Impl) {}
NetStream::~NetStream() = default;

bool NetStream::connect(const char* host, const char* port, NetClock::time_point deadline) {
    int p[2];
    if (pipe(p) != 0) return false;
    impl_->wake_rd = p[0];
    impl_->wake_wr = p[1];
    if (!non_blocking(p[0]) || !non_blocking(p[1])) return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM has left its reason in errno already.
        if (rc != EAI_SYSTEM) errno = sp_resolver_error(rc);
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
    int err = EHOSTUNREACH;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (non_blocking(fd) && net_os_no_sigpipe(fd) && connect_one(fd, *a, deadline) &&
            tune(fd)) {
            impl_->fd = fd;
            return true;
        }
        err = errno;
        close(fd);
        if (err == ETIMEDOUT) break;
    }
    errno = err;
    return false;
}

long NetStream::send(const std::uint8_t* data, std::size_t len) {
    const ssize_t n = ::send(impl_->fd, data, len, kNetSendFlags);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long NetStream::receive(std::uint8_t* buf, std::size_t len) {
    const ssize_t n = recv(impl_->fd, buf, len, 0);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return kClosed;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool NetStream::wait(bool want_input, bool want_output, int timeout_ms) {
    pollfd p[2] = {{impl_->fd, 0, 0}, {impl_->wake_rd, POLLIN, 0}};
    if (want_input) p[0].events |= POLLIN;
    if (want_output) p[0].events |= POLLOUT;
    if (poll(p, 2, timeout_ms) < 0) return false;
    if (p[1].revents != 0) {
        char drain[64];
        while (read(impl_->wake_rd, drain, sizeof drain) > 0) {
        }
    }
    return true;
}

void NetStream::wake() {
    const char b = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = write(impl_->wake_wr, &b, 1);
}

long NetStream::unacknowledged() {
    return net_os_unacknowledged(impl_->fd);
}
