// The stand-ins of the port's macOS shape (serport_posix_generic_test.cpp, which puts
// them in front of the C library's calls), for the suite's files to arm.
#ifndef ZENTRAVA_TESTS_GENERIC_STANDINS_H
#define ZENTRAVA_TESTS_GENERIC_STANDINS_H

#include <sys/select.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "line_rate_fifo.h"
#include "pty.h"

/// A USB device behind a macOS serial driver. The driver sleeps in tcdrain (TIOCDRAIN)
/// holding the port's lock until the device has sent what it holds, and every other
/// call on the port waits for that lock: tcflush, tcsetattr, tcgetattr, every ioctl,
/// and close(). TIOCOUTQ counts only the terminal's own queue, which the driver empties
/// into the device's buffer at once. This device sends nothing it took until released.
struct MacDriver {
    std::atomic<dev_t> device{0};
    std::mutex m;
    std::condition_variable cv;
    int queued = 0;     ///< what TIOCOUTQ reports
    int draining = 0;   ///< threads inside tcdrain
    bool held = false;  ///< the device sends nothing

    void arm(const Pty& pty, int outq) {
        std::lock_guard<std::mutex> lock(m);
        queued = outq;
        held = true;
        device = device_of(pty);
    }
    /// Everything waiting is let go; also when an assertion ends the test early.
    void disarm() {
        device = 0;
        std::lock_guard<std::mutex> lock(m);
        held = false;
        cv.notify_all();
    }
    /// A call on the port: it waits while a drain holds the lock.
    void take_lock(int fd) {
        if (!is_device(fd, device)) return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return draining == 0; });
    }
};
extern MacDriver g_driver;

/// A terminal that has died as it does on macOS (its pseudo-terminal's master closed, a
/// USB device unplugged): select() reports it readable on every call, read() returns 0
/// without an error, tcgetattr still succeeds, and only a write fails, with `err`.
struct DeadTerminal {
    std::atomic<dev_t> device{0};
    std::atomic<int> err{0};
    std::atomic<int> selects{0};  ///< waits that watched it since it died

    void arm(const Pty& pty, int why) {
        err = why;
        selects = 0;
        device = device_of(pty);
    }
    void disarm() { device = 0; }
    /// The dead terminal's descriptor, if it is among the first `n` of `set`.
    int among(int n, const fd_set* set) const {
        for (int fd = 0; set != nullptr && fd < n; ++fd) {
            if (FD_ISSET(fd, set) && is_device(fd, device)) return fd;
        }
        return -1;
    }
};
extern DeadTerminal g_dead;

/// A pseudo-terminal dressed as a USB adapter whose queue empties at the line's pace
/// (line_rate_fifo.h). A pseudo-terminal carries 8 bits without parity only; a serial
/// driver keeps the frame it is given, and so does this one's terminal while armed.
struct LineRateAdapter : LineRateFifo {
    std::atomic<dev_t> device{0};
    std::atomic<tcflag_t> frame{0};  ///< the size and parity bits the line was given
    /// Whether the driver reports the modem lines (CTS among them), as an adapter does.
    std::atomic<bool> modem_lines{true};

    void arm(const Pty& pty, long bitrate, long fifo_bytes, int frame_bits = 10) {
        frame = pty.settings().c_cflag & kFrameBits;
        modem_lines = true;
        start(device_of(pty), bitrate, fifo_bytes, frame_bits);
        device = device_of(pty);
    }
    void disarm() {
        device = 0;
        stop();
    }
    static constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD;
};
extern LineRateAdapter g_line;

#endif
