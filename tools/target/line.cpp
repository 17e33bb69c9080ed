/*
 * Plays a serial line over a pseudo-terminal, at the pace a real one would keep. create opens both
 * ends and a watch that counts opens and closes of the device, and hang_up takes them down again.
 * receive stamps each byte with the time it would have arrived, and send waits until an answer's
 * last byte would be out. Callers pass the time from one as the earliest start of the other.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

/// Waits until `t`: sleeps most of the way, then spins, so that answers leave on time.
void wait_until(Clock::time_point t) {
    // A sleep may overrun, so it ends 200 microseconds early and the loop below covers the rest. A
    // time already past returns at once.
    const auto spin = std::chrono::microseconds(200);
    if (Clock::now() < t - spin) std::this_thread::sleep_until(t - spin);
    while (Clock::now() < t) {
    }
}

}  // namespace

// Ten bits a byte: 115200 baud gives 86805 ns, rounded down. A baud of 0 makes bytes take no time.
Line::Line(long baud)
    : byte_time_(baud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / baud)
                          : std::chrono::nanoseconds(0)) {}

Line::~Line() {
    hang_up();
}

bool Line::create(const std::string& link) {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    name_ = name;
    tcgetattr(slave_, &initial_);
    // receive also reads after a wake-up by the watch alone, when no byte may be there; a blocking
    // read would hang.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Added after openpty, so that our own open of the slave is not counted as the host's.
    if (inotify_ < 0 ||
        inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        return false;
    }
    link_ = link;
    if (!link_.empty()) {
        unlink(link_.c_str());
        if (symlink(name, link_.c_str()) != 0) return false;
    }
    return true;
}

void Line::hang_up() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    // Setting each descriptor to -1 makes a second call harmless, as when the destructor follows
    // an explicit hang-up.
    for (int* fd : {&master_, &slave_, &inotify_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

bool Line::exclusive_left() const {
    int excl = 0;
    return ioctl(slave_, TIOCGEXCL, &excl) == 0 && excl != 0;
}

bool Line::settings_restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
           now.c_cflag == initial_.c_cflag && now.c_lflag == initial_.c_lflag &&
           std::memcmp(now.c_cc, initial_.c_cc, sizeof now.c_cc) == 0 &&
           cfgetospeed(&now) == cfgetospeed(&initial_);
}

std::vector<std::pair<std::uint8_t, Clock::time_point>> Line::receive(Clock::duration limit) {
    std::vector<std::pair<std::uint8_t, Clock::time_point>> got;
    pollfd fds[2] = {{master_, static_cast<short>(deaf_ ? 0 : POLLIN), 0}, {inotify_, POLLIN, 0}};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    // A timeout and a failed poll both return no bytes. The limit is clamped because a negative
    // one would make poll wait forever.
    if (poll(fds, 2, std::max(ms, 0)) <= 0) return got;
    if (fds[1].revents & POLLIN) read_events();
    if (deaf_) return got;
    std::uint8_t buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
        // Bytes read together are spread out again: two read at T on an idle line are stamped T
        // plus one and T plus two byte times. The max keeps idle time from being credited to later
        // bytes.
        rx_free_ = std::max(rx_free_, now) + byte_time_;
        got.emplace_back(buf[i], rx_free_);
    }
    return got;
}

Clock::time_point Line::send(const Bytes& bytes, Clock::time_point not_before) {
    const auto done =
        std::max(not_before, Clock::now()) + static_cast<long>(bytes.size()) * byte_time_;
    wait_until(done);
    // A host that has let go may leave the terminal full; the bytes are then lost, as on
    // a line nobody listens to.
    if (!bytes.empty()) [[maybe_unused]]
        ssize_t n = write(master_, bytes.data(), bytes.size());
    return Clock::now();
}

Clock::time_point Line::send_paced(const Bytes& bytes, Clock::time_point not_before) {
    // About a millisecond's worth per write: 11 bytes at 115200 baud, and at least 1 on slow
    // lines, where the division gives 0. An unpaced line gets everything in one write.
    const long per_ms = byte_time_.count() > 0
                            ? std::max<long>(1, std::chrono::milliseconds(1) / byte_time_)
                            : static_cast<long>(bytes.size());
    Clock::time_point sent = std::max(not_before, Clock::now());
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(per_ms)) {
        const auto end = bytes.begin() + static_cast<long>(std::min(bytes.size(), at + per_ms));
        sent = send(Bytes(bytes.begin() + static_cast<long>(at), end), sent);
    }
    return sent;
}

void Line::read_events() {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(inotify_, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->mask & IN_OPEN) ++opens_;
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ++closes_;
        // Events vary in length, as a name of len bytes may follow each, so the step must include
        // it.
        p += sizeof(inotify_event) + e->len;
    }
}
