#include "serport_posix_device.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

namespace {

// The termios code of each bit rate the line may have, as the system's headers name it.
constexpr SpeedName kSpeeds[] = {
    {110, B110},       {300, B300},     {600, B600},       {1200, B1200},
    {2400, B2400},     {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
};

/// The control flags for the line's size, parity and stop bits.
tcflag_t mode_flags(const LineDesc& line) {
    tcflag_t cflag = line.data_bits == 8 ? CS8 : line.data_bits == 7 ? CS7 : CS6;
    if (line.parity != Parity::none) cflag |= PARENB;
    if (line.parity == Parity::odd) cflag |= PARODD;
    if (line.stop_bits == 2) cflag |= CSTOPB;
    return cflag;
}

// macOS and the BSDs: speed_t is the rate itself (B9600 is 9600).
constexpr bool kCodesAreRates = B9600 == 9600 && B115200 == 115200;

// How long the destructor of a Drainer waits for its helper to end.
constexpr std::chrono::milliseconds kLeaveAfter{500};

}  // namespace

bool speed_code(int bitrate, speed_t& code) {
    return speed_code_of(bitrate, kSpeeds, std::size(kSpeeds), kCodesAreRates, code);
}

/// The speed, the mode, the receiver on, the modem lines not watched, and nothing else.
/// Every byte passes unchanged both ways, no flow control (the target's 0x11 and 0x13
/// are answers, not line control), a read returns at once with what has arrived, and a
/// byte received with a framing or parity error is delivered as received (no INPCK), as
/// the Windows port delivers it.
termios raw_line(const termios& found, speed_t speed, const LineDesc& line) {
    termios t{};
    keep_system_fields(t, found);
    t.c_cflag = mode_flags(line) | CREAD | CLOCAL;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

bool settings_took(int fd, const termios& wanted) {
    termios got{};
    if (tcgetattr(fd, &got) != 0) return false;
    if (got.c_iflag != wanted.c_iflag || got.c_oflag != wanted.c_oflag ||
        got.c_cflag != wanted.c_cflag || got.c_lflag != wanted.c_lflag ||
        std::memcmp(got.c_cc, wanted.c_cc, sizeof got.c_cc) != 0 ||
        cfgetospeed(&got) != cfgetospeed(&wanted) || cfgetispeed(&got) != cfgetispeed(&wanted)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

Device::~Device() {
    if (fd < 0) return;
    if (settings_changed) tcsetattr(fd, TCSANOW, &saved);
    driver_tweaks_restore(fd, tweaks, output_empty);
    // The terminal keeps the flag while any descriptor has it open; left set, it would
    // shut out the next program (or our own Open after Check).
    if (exclusive) ioctl(fd, TIOCNXCL);
    // Explicitly, not by the close: a drain helper left inside tcdrain still holds the
    // open file, and with it the lock, until the device lets it go.
    if (locked) flock(fd, LOCK_UN);
    close(fd);
}

bool Device::acquire(const char* name) {
    fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    locked = true;
    if (exclusive_elsewhere(fd)) {
        errno = EBUSY;
        return false;
    }
    // macOS's driver answers EBUSY when another program holds the terminal exclusively
    // (root passes the open itself there too). Any other refusal (a pseudo-terminal
    // without the mark, say) leaves the lock alone to keep others out.
    exclusive = ioctl(fd, TIOCEXCL) == 0;
    return exclusive || errno != EBUSY;
}

void Device::discard_output() {
    if (owner) tcflush(fd, TCOFLUSH);
}

Fd::~Fd() {
    if (fd >= 0) close(fd);
}

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
}

bool Event::wait_for(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return flag_; });
}

std::thread start_quiet_thread(const char* name, std::function<void()> body) {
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
    return std::thread([name, body = std::move(body)] {
        name_this_thread(name);
        body();
    });
}

struct Drainer::State {
    /// The helper's own descriptor of the device: held up past the port's close, it
    /// must not drain, or hold, a number the process has since given to another file.
    Fd device;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool ended = false;
    unsigned long requested = 0, completed = 0;
    int result = 0;
};

Drainer::Drainer() : state_(std::make_shared<State>()) {}

Drainer::~Drainer() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(state_->m);
    state_->stop = true;
    state_->cv.notify_all();
    const bool ended = state_->cv.wait_for(lock, kLeaveAfter, [this] { return state_->ended; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

unsigned long Drainer::request(int fd, int& err) {
    std::unique_lock<std::mutex> lock(state_->m);
    if (!thread_.joinable()) {
        if (state_->device.fd < 0) state_->device.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (state_->device.fd < 0) {
            err = errno;
            return 0;
        }
        try {
            thread_ = start_quiet_thread("zentrava-drain", [s = state_] { run(s); });
        } catch (const std::system_error& e) {
            err = e.code().value();
            return 0;
        }
    }
    state_->cv.notify_all();
    return ++state_->requested;
}

std::optional<int> Drainer::wait(unsigned long ticket, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(state_->m);
    // Only a drain that started after the request counts.
    if (!state_->cv.wait_until(lock, until, [&] { return state_->completed >= ticket; })) {
        return std::nullopt;
    }
    return state_->result;
}

void Drainer::run(const std::shared_ptr<State>& s) {
    const int fd = s->device.fd;
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || s->requested > s->completed; });
        if (s->stop) break;
        const unsigned long target = s->requested;
        lock.unlock();
        const int result = tcdrain(fd) == 0 ? 0 : errno;
        lock.lock();
        s->result = result;
        s->completed = target;
        s->cv.notify_all();
    }
    s->ended = true;
    s->cv.notify_all();
}
