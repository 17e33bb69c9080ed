#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

/// Waits until `t`: sleeps most of the way, then spins, so that answers leave on time.
void wait_until(Clock::time_point t) {
    const auto spin = std::chrono::microseconds(200);
    if (Clock::now() < t - spin) std::this_thread::sleep_until(t - spin);
    while (Clock::now() < t) {
    }
}

speed_t speed_code(long baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        default: return B0;
    }
}

}  // namespace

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
    fcntl(master_, F_SETFL, O_NONBLOCK);
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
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

bool Line::open_device(const std::string& path, long baud) {
    const speed_t speed = speed_code(baud);
    if (speed == B0) {
        errno = EINVAL;
        return false;
    }
    master_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) return false;
    if (flock(master_, LOCK_EX | LOCK_NB) != 0) return false;
    locked_ = true;
    if (tcgetattr(master_, &device_settings_) != 0) return false;
    device_saved_ = true;
    termios t = device_settings_;
    cfmakeraw(&t);
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    t.c_cflag |= CLOCAL | CREAD | CS8;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(master_, TCSANOW, &t) != 0) return false;
    tcflush(master_, TCIOFLUSH);
    name_ = path;
    modelled_ = false;
    return true;
}

void Line::hang_up() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    if (device_saved_) {
        tcflush(master_, TCOFLUSH);
        tcsetattr(master_, TCSANOW, &device_settings_);
        device_saved_ = false;
    }
    if (locked_) flock(master_, LOCK_UN);
    locked_ = false;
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
    if (poll(fds, inotify_ >= 0 ? 2 : 1, std::max(ms, 0)) <= 0) return got;
    if (inotify_ >= 0 && (fds[1].revents & POLLIN)) read_events();
    if (deaf_) return got;
    std::uint8_t buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
        // On a real line a byte read is in already; on the model it is in a byte time
        // after the one before it.
        rx_free_ = modelled_ ? std::max(rx_free_, now) + byte_time_ : now;
        got.emplace_back(buf[i], rx_free_);
    }
    return got;
}

Clock::time_point Line::send(const Bytes& bytes, Clock::time_point not_before) {
    const auto done =
        std::max(not_before, Clock::now()) +
        (modelled_ ? static_cast<long>(bytes.size()) * byte_time_ : Clock::duration{});
    wait_until(done);
    // A host that has let go may leave the terminal full; the bytes are then lost, as on
    // a line nobody listens to.
    if (!bytes.empty()) [[maybe_unused]]
        ssize_t n = write(master_, bytes.data(), bytes.size());
    return Clock::now();
}

Clock::time_point Line::send_paced(const Bytes& bytes, Clock::time_point not_before) {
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
        p += sizeof(inotify_event) + e->len;
    }
}
