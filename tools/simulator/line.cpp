#include "line.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const std::pair<long, speed_t> kSpeeds[] = {
    {1200, B1200},     {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800  // not among macOS's codes
    {460800, B460800},
#endif
};

/// Where a symbolic link at `path` points; "" when it is none.
std::string link_target(const std::string& path) {
    char to[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    return n > 0 ? std::string(to, static_cast<size_t>(n)) : "";
}

/// Whether the terminal `fd` is one end of a pseudo-terminal, by the names the systems
/// give their slaves (Linux's and the BSDs' /dev/pts/N, macOS's /dev/ttysNNN): bytes
/// written to it are there at once, whatever bit rate it is set to.
bool pseudo_terminal(int fd) {
    const char* name = ttyname(fd);
    if (name == nullptr) return false;
    const std::string n = name;
    return n.rfind("/dev/pts/", 0) == 0 ||
           (n.rfind("/dev/ttys", 0) == 0 && n.size() > 9 && n[9] >= '0' && n[9] <= '9');
}

// Mark and space parity: a flag Linux has, macOS not.
#ifdef CMSPAR
constexpr tcflag_t kMarkOrSpace = CMSPAR;
#else
constexpr tcflag_t kMarkOrSpace = 0;
#endif

long rate_of(speed_t code) {
    for (const auto& [rate, c] : kSpeeds) {
        if (c == code) return rate;
    }
    return 0;
}

speed_t speed_code(long baud) {
    for (const auto& [rate, code] : kSpeeds) {
        if (rate == baud) return code;
    }
    return B0;
}

}  // namespace

std::string link_refusal(const std::string& path) {
    struct stat here {};
    if (lstat(path.c_str(), &here) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISREG(here.st_mode)) return "a regular file is there";
    if (S_ISDIR(here.st_mode)) return "a directory is there";
    if (!S_ISLNK(here.st_mode)) return "something other than a symbolic link is there";
    // A terminal's name: a pseudo-terminal (/dev/pts/N, macOS's /dev/ttysN) or a port.
    const std::string to = link_target(path);
    const bool terminal_name = to.rfind("/dev/pts/", 0) == 0 || to.rfind("/dev/tty", 0) == 0 ||
                               to.rfind("/dev/cu", 0) == 0;
    struct stat device {};
    const bool there = stat(path.c_str(), &device) == 0;
    if (!terminal_name || (there && !S_ISCHR(device.st_mode)) || (!there && errno != ENOENT)) {
        return "a symbolic link to " + to + ", which is no terminal device, is there";
    }
    return "";
}

Line::Line(long baud)
    : byte_time_(baud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / baud)
                          : std::chrono::nanoseconds(0)) {}

Line::~Line() {
    hang_up();
    if (slave_ >= 0) close(slave_);
}

bool Line::create(const std::string& link, std::string& refusal) {
    paced_ = byte_time_.count() > 0;
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    if (name == nullptr) return false;
    name_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return false;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    tcgetattr(slave_, &initial_);
    // Our own open of the device is behind us: from here on, an open is the host's.
    if (!watch_.start(name)) return false;
    if (link.empty()) return true;
    // PATH was looked at when the simulator started; since then anything may have come.
    // For the tests: a stop in that window, where they put something there.
    if (std::getenv("ZENTRAVA_TARGET_STOP_BEFORE_LINK") != nullptr) raise(SIGSTOP);
    // Where nothing is, symlink() itself fails should something have come meanwhile.
    if (symlink(name, link.c_str()) == 0) {
        link_ = link;
        return true;
    }
    if (errno != EEXIST) return false;
    // Something is there: an old link is replaced in one step, by a link made beside it
    // and renamed over it, nothing removed first; PATH is judged again just before.
    const std::string fresh = link + ".zentrava-target-" + std::to_string(getpid());
    if (symlink(name, fresh.c_str()) != 0) return false;
    refusal = link_refusal(link);
    if (!refusal.empty() || rename(fresh.c_str(), link.c_str()) != 0) {
        const int error = errno;
        unlink(fresh.c_str());
        errno = error;
        return false;
    }
    link_ = link;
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
    paced_ = !pseudo_terminal(master_);
    return true;
}

void Line::hang_up() {
    // Our own link only: should someone have put something else there, it stays.
    if (!link_.empty() && link_target(link_) == name_) unlink(link_.c_str());
    link_.clear();
    if (device_saved_) {
        tcflush(master_, TCOFLUSH);
        tcsetattr(master_, TCSANOW, &device_settings_);
        device_saved_ = false;
    }
    if (locked_) flock(master_, LOCK_UN);
    locked_ = false;
    watch_.stop();
    // The master's close takes the name away and hangs the terminal up. Our own hold on
    // it stays until the simulator ends: the kernel gives a freed number to the next
    // terminal that is made, and a host that opens the name again (its open after its
    // probe) would find another simulator's device there.
    if (master_ >= 0) close(master_);
    master_ = -1;
}

bool Line::exclusive_left() const {
    return exclusive_mark_left(slave_);
}

bool Line::settings_restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
           now.c_cflag == initial_.c_cflag && now.c_lflag == initial_.c_lflag &&
           std::memcmp(now.c_cc, initial_.c_cc, sizeof now.c_cc) == 0 &&
           cfgetospeed(&now) == cfgetospeed(&initial_);
}

std::string Line::setting() const {
    termios t{};
    if (tcgetattr(slave_ >= 0 ? slave_ : master_, &t) != 0) return "unknown";
    const long rate = rate_of(cfgetospeed(&t));
    const tcflag_t size = t.c_cflag & CSIZE;
    const char bits = size == CS5 ? '5' : size == CS6 ? '6' : size == CS7 ? '7' : '8';
    char parity = 'N';
    if (t.c_cflag & PARENB) parity = t.c_cflag & PARODD ? 'O' : 'E';
    if ((t.c_cflag & PARENB) && (t.c_cflag & kMarkOrSpace) != 0) {
        parity = t.c_cflag & PARODD ? 'M' : 'S';
    }
    return (rate > 0 ? std::to_string(rate) : std::string("an unusual rate")) + " " + bits +
           parity + (t.c_cflag & CSTOPB ? '2' : '1');
}

std::vector<std::pair<std::uint8_t, Clock::time_point>> Line::receive(Clock::duration limit) {
    std::vector<std::pair<std::uint8_t, Clock::time_point>> got;
    // select(), not poll(): macOS's poll() cannot watch a terminal.
    fd_set readable;
    FD_ZERO(&readable);
    if (!deaf_ && master_ >= 0) FD_SET(master_, &readable);
    if (watch_.fd() >= 0) FD_SET(watch_.fd(), &readable);
    const auto us = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    const auto asked = Clock::now();
    const int ready = select(std::max(master_, watch_.fd()) + 1, &readable, nullptr, nullptr, &tv);
    note_wake(Clock::now() - asked - limit);
    if (ready <= 0) return got;
    if (watch_.fd() >= 0 && FD_ISSET(watch_.fd(), &readable)) watch_.take_news(opens_, closes_);
    if (deaf_ || master_ < 0 || !FD_ISSET(master_, &readable)) return got;
    std::uint8_t buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    const auto now = Clock::now();
    if (n > 0 && !judged_.empty()) {
        // Looked at as the bytes are read: the host sets the line before it writes.
        const std::string set = setting();
        if (set != judged_) {
            if (misheard_at_.empty()) misheard_at_ = set;
            misheard_ += static_cast<size_t>(n);
            return got;
        }
    }
    for (ssize_t i = 0; i < n; ++i) {
        // On a real line a byte read is in already; on the model it is in a byte time
        // after the one before it.
        rx_free_ = modelled_ ? std::max(rx_free_, now) + byte_time_ : now;
        got.emplace_back(buf[i], rx_free_);
    }
    return got;
}

void Line::wait_until(Clock::time_point t) {
    const auto spin = std::chrono::microseconds(200);
    if (Clock::now() < t - spin) std::this_thread::sleep_until(t - spin);
    while (Clock::now() < t) {
    }
    note_wake(Clock::now() - t);
}

Clock::time_point Line::send(const Bytes& bytes, Clock::time_point not_before) {
    const auto done =
        std::max(not_before, Clock::now()) +
        (modelled_ ? static_cast<long>(bytes.size()) * byte_time_ : Clock::duration{});
    wait_until(done);
    write_out(bytes.data(), bytes.size());
    return Clock::now();
}

void Line::write_out(const std::uint8_t* bytes, size_t count) {
    // A host that has let go may leave the terminal full; the bytes are then lost, as on
    // a line nobody listens to.
    if (count > 0) [[maybe_unused]]
        ssize_t n = write(master_, bytes, count);
}

Clock::time_point Line::send_paced(const Bytes& bytes, Clock::time_point not_before) {
    if (!modelled_ || byte_time_.count() <= 0) return send(bytes, not_before);
    // Each group is due when its last byte could have arrived, counted from the first:
    // a line keeps its pace whether or not this process was running. A wake-up that
    // comes late takes along every byte due by then, rather than pushing the rest back
    // by its lateness, which on a loaded machine added up to seconds over a long talk.
    const Clock::time_point start = std::max(not_before, Clock::now());
    // All in size_t: on a 32-bit system long is no wider, and mixing them is unsigned long.
    const size_t per_ms =
        static_cast<size_t>(std::max<long>(1, std::chrono::milliseconds(1) / byte_time_));
    for (size_t at = 0; at < bytes.size();) {
        const auto carried =
            static_cast<size_t>(std::max<long>(0, (Clock::now() - start) / byte_time_));
        const size_t end = std::min(bytes.size(), std::max(at + per_ms, carried));
        wait_until(start + static_cast<long>(end) * byte_time_);
        write_out(bytes.data() + at, end - at);
        at = end;
    }
    return Clock::now();
}
