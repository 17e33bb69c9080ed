// The pieces the POSIX port is built from: the device held for one process, the line's
// settings, the threads the port starts and the helper that waits for a drain. Only the
// POSIX port's sources (and its tests) include this.
#ifndef ZENTRAVA_SERPORT_POSIX_DEVICE_H
#define ZENTRAVA_SERPORT_POSIX_DEVICE_H

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "serport_os.h"
#include "serport_posix_sys.h"

using Clock = std::chrono::steady_clock;

/// The termios code for `bitrate`; false when the system has none.
bool speed_code(int bitrate, speed_t& code);

/// The line from scratch for `line` at `speed`; see the definition for what it holds.
termios raw_line(const termios& found, speed_t speed, const LineDesc& line);

/// tcsetattr succeeds when any one setting took: true only when the device holds every
/// field of `wanted` (errno EINVAL otherwise).
bool settings_took(int fd, const termios& wanted);

/// The device descriptor, held for this process alone from acquire() until the
/// destructor, which also gives the line back the settings it had.
class Device {
  public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    /// Opens `name` and takes it exclusively. On failure errno tells why; EWOULDBLOCK
    /// or EBUSY when another program holds it.
    bool acquire(const char* name);

    /// Drops output not yet sent; only for the line's owner. Pending output would also
    /// make the last close wait for the driver to send it, which never ends on a line
    /// that something has stopped.
    void discard_output();

    int fd = -1;
    bool locked = false;
    bool exclusive = false;
    /// Open has configured the line: from here on the port may flush it.
    bool owner = false;
    bool settings_changed = false;
    termios saved{};
    DriverTweaks tweaks;
    /// Whether the device may be taken to hold no output when it is closed.
    bool output_empty = true;
};

/// A descriptor owned alone.
class Fd {
  public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int fd = -1;
};

/// A manual-reset event: stays signalled until reset.
class Event {
  public:
    void set();
    void reset();
    /// True when signalled within `ms`.
    bool wait_for(int ms);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

/// Starts `body` on a thread named `name` that takes no asynchronous signal: the
/// program's handlers must run on a thread that looks at what they set, and a Ctrl+C
/// must not cut one of our device calls short with EINTR. Throws std::system_error.
std::thread start_quiet_thread(const char* name, std::function<void()> body);

/// Runs tcdrain on a thread of its own, so that a wait for a line that never drains can
/// be given up at a deadline. Only devices whose transmitter cannot be asked directly
/// (USB adapters, with their own buffers) need it, so it starts on first use.
class Drainer {
  public:
    Drainer();
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    /// Stops the helper. One still inside tcdrain a while after the owner's flush (a
    /// device that holds output it will never send) is left to end by itself, with the
    /// state it shares and its own descriptor of the device; it touches nothing else,
    /// and the device's release does not wait for it.
    ~Drainer();

    /// Asks for a drain of the device `fd` names: the helper's next tcdrain, on a
    /// descriptor of its own. The ticket to wait on, or 0 with `err` set when the helper
    /// cannot be started.
    unsigned long request(int fd, int& err);
    /// Once a tcdrain begun after `ticket` has ended by `until`: 0 when the device has
    /// sent all it holds, or the drain's errno. Nothing while none has.
    std::optional<int> wait(unsigned long ticket, Clock::time_point until);

  private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

/// How long a wait that ran out by its clock still gives the line to answer: the clock
/// may have run while the process was stopped, suspended or not scheduled, and that is
/// not the device's silence. A whole second: the answer may have to come from a helper
/// thread that a loaded machine leaves unscheduled for a while, and it costs time only
/// where the device is already late.
constexpr std::chrono::milliseconds kLastLook{1000};

#endif
