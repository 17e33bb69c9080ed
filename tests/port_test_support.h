// What the POSIX port's tests over pseudo-terminals share: the stand-ins in front of
// the C library's read(), ioctl(), poll(), select() and tcdrain() (port_test_support.cpp),
// for the one terminal a test arms: they hold the port's threads at the moments that
// matter, and make a pseudo-terminal look like a USB adapter (a serial driver, a buffer
// of its own); and the helpers the suite's files have in common.
#ifndef ZENTRAVA_TESTS_PORT_TEST_SUPPORT_H
#define ZENTRAVA_TESTS_PORT_TEST_SUPPORT_H

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pty.h"
#include "serport.h"

/// "poll" or "select": the wait of the port this program links (port_wait.cpp).
extern const char* const kPortWait;

using Clock = std::chrono::steady_clock;

/// Holds whoever reads the armed terminal, before or after the read, until released.
struct ReadHold {
    enum Point { before, after };
    std::atomic<dev_t> device{0};  ///< 0: not armed
    std::atomic<Point> point{after};
    std::mutex m;
    std::condition_variable cv;
    int holds = 0;
    unsigned long releases = 0;  ///< a holder waits for this to move on

    void at(Point here, int fd) {
        if (here != point.load() || !is_device(fd, device.load())) return;
        std::unique_lock<std::mutex> lock(m);
        ++holds;
        const unsigned long mine = releases;
        cv.notify_all();
        cv.wait(lock, [&] { return releases != mine; });
    }
    /// Waits until the armed terminal has been held `n` times.
    bool wait_holds(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holds >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        ++releases;
        cv.notify_all();
    }
    /// Disarmed and released, also when an assertion ends the test early.
    void reset() {
        device = 0;
        release();
        std::lock_guard<std::mutex> lock(m);
        holds = 0;
    }
};
extern ReadHold g_hold;
/// Holds the I/O thread right after its wait reported input on the armed terminal.
extern ReadHold g_wait_hold;

/// A pseudo-terminal dressed as a USB adapter: it answers TIOCGSERIAL and keeps what
/// TIOCSSERIAL sets (as a driver would), has modem lines that start low (as on a
/// driver that does not raise them at open), its tcdrain can be held, and its TIOCOUTQ
/// can be a driver's that flushes nothing of its own.
struct FakeAdapter {
    std::atomic<dev_t> device{0};
    std::mutex m;
    std::condition_variable cv;
    serial_struct serial{};
    int modem = 0;  ///< TIOCM_* bits
    int drains = 0;
    int drain_fd = -1;     ///< the descriptor the last tcdrain was given
    int drains_ended = 0;  ///< tcdrains that went on to the device
    dev_t drained = 0;     ///< the device the last of them drained (0: no device)
    bool hold_drain = false;
    /// What TIOCOUTQ reports, the same before and after a flush, as a driver that
    /// implements no flush of its own (CDC-ACM, which counts whole USB buffers, among
    /// them); -1: the terminal's own answer.
    int outq = -1;
    /// What each TIOCOUTQ answer adds to `outq` after it: a write that lands between a
    /// purge's two counts.
    int outq_step = 0;
    bool stop_in_drain = false;  ///< stops the whole process inside the next tcdrain
    pid_t waiter = 0;            ///< the thread that waits for that drain
    /// The next tcdrain answers only once this long has passed since it began, thread
    /// `waiter` has gone to sleep, and kLateAnswer more has passed; zero: at once.
    std::chrono::milliseconds answer_after{0};
    static constexpr std::chrono::milliseconds kLateAnswer{700};
    Clock::time_point late_answer_at{};  ///< when the last late answer was given
    /// Counts the arms: a helper a port left behind, released late, is not this test's.
    unsigned long arming = 0;

    void arm(const Pty& pty) {
        std::lock_guard<std::mutex> lock(m);
        serial = serial_struct{};
        serial.closing_wait = 3000;  // the drivers' default: 30 s
        modem = 0;
        drains = drains_ended = 0;
        drain_fd = -1;
        drained = 0;
        hold_drain = stop_in_drain = false;
        outq = -1;
        outq_step = 0;
        answer_after = std::chrono::milliseconds{0};
        ++arming;
        device = device_of(pty);
    }
    void disarm() {
        device = 0;
        std::lock_guard<std::mutex> lock(m);
        hold_drain = false;
        cv.notify_all();
    }
    serial_struct settings() {
        std::lock_guard<std::mutex> lock(m);
        return serial;
    }
    /// DTR and RTS as the port left them.
    int dtr_rts() {
        std::lock_guard<std::mutex> lock(m);
        return modem & (TIOCM_DTR | TIOCM_RTS);
    }
    /// Every tcdrain from now on waits (until disarmed), or not.
    void hold_drains(bool hold) {
        std::lock_guard<std::mutex> lock(m);
        hold_drain = hold;
        cv.notify_all();
    }
    /// The next tcdrain stops the whole process; once it continues, the drain ends only
    /// after thread `waiting` (the one that waits for it) has slept again.
    void stop_in_next_drain(pid_t waiting) {
        std::lock_guard<std::mutex> lock(m);
        stop_in_drain = true;
        waiter = waiting;
    }
    /// When the last late answer was given.
    Clock::time_point late_answer() {
        std::lock_guard<std::mutex> lock(m);
        return late_answer_at;
    }
    /// The next tcdrain answers late: see answer_after.
    void answer_late(pid_t waiting, std::chrono::milliseconds after) {
        std::lock_guard<std::mutex> lock(m);
        answer_after = after;
        waiter = waiting;
    }
    /// Waits (a few seconds at most) until a tcdrain has begun.
    bool wait_for_a_drain() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return drains > 0; });
    }
    /// Waits (a few seconds at most) until a held tcdrain has gone on to the device.
    bool wait_for_a_drain_to_end() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return drains_ended > 0; });
    }
};
// Never destroyed: a drain helper left behind by a port (as designed) may still be
// leaving the stand-in's tcdrain while the process exits.
extern FakeAdapter& g_adapter;

/// Waits (10 s at most) while thread `tid` of this process runs, wants to run or is
/// stopped: until it sleeps, or is gone.
void wait_while_running(pid_t tid);

/// A terminal that another program has marked exclusive, as macOS's driver tells it:
/// there is no TIOCGEXCL to ask, and TIOCEXCL, which root passes on Linux, answers EBUSY.
extern std::atomic<dev_t> g_exclusive_elsewhere;

bool same_settings(const termios& a, const termios& b);
/// Runs `body` in a child process and returns its exit code (or 200 + signal).
int in_child(const std::function<int()>& body);
bool drop_root();
/// Reads exactly `n` bytes from `fd` within a few seconds.
std::vector<std::uint8_t> read_exactly(int fd, size_t n);
/// Everything the port receives within a few seconds, until `tail` has arrived.
std::string receive_until(SerPort& port, const std::string& tail);
/// The port still moves bytes both ways.
void expect_alive(SerPort& port, Pty& pty);
/// Runs `child` in a process of its own, stops that process once it has said it is
/// ready (a byte on the pipe it is given), lets `while_stopped` act, and continues it
/// `stopped_for` later, as Ctrl+Z and `fg` do. Returns the child's exit code. A child
/// that `stops_itself` is only awaited: stopped from here too, a child slow to get
/// there (a loaded machine) would stop itself after the continue, and for ever.
int stopped_and_continued(const std::function<int(int ready)>& child,
                          const std::function<void()>& while_stopped,
                          std::chrono::milliseconds stopped_for, bool stops_itself = false);

#endif
