// The simulator's side of the line: the pseudo-terminal it plays the target on, and
// the model of a wire of a given bit rate.
#ifndef ZENTRAVA_TARGET_LINE_H
#define ZENTRAVA_TARGET_LINE_H

#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host_watch.h"
#include "options.h"

using Clock = std::chrono::steady_clock;

/// Why `path` may not be made a symbolic link to the device; "" when it may. Only an
/// empty place, or a symbolic link to a terminal device (such as one an earlier run
/// left, its device perhaps gone), is replaced: never a file, a directory, or a link to
/// anything else.
std::string link_refusal(const std::string& path);

/// The device and the modelled wire. Times are when bytes are on the far end.
///
/// On a pseudo-terminal of its own it keeps a descriptor of the device open for its
/// whole life, so the host's probe and open do not hang it up, and learns of the host's
/// opens and closes where the system tells (host_watch.h); the wire is modelled. On a
/// real serial port (a cable to the host's port) the wire is real: only its accounting
/// is kept.
class Line {
  public:
    /// A line of `baud` bit/s, 10 bits a byte; 0: no model, bytes go at once.
    explicit Line(long baud);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    /// Creates the pseudo-terminal, and `link` to it unless empty. PATH is looked at
    /// again as the link is made: should something be there by then that link_refusal()
    /// refuses, `refusal` says why and nothing is linked. False, with errno or a
    /// refusal, when it cannot.
    bool create(const std::string& link, std::string& refusal);
    /// Takes the serial port `path` instead: locked, raw 8N1 at the line's bit rate
    /// (one of 1200 to 230400, or 460800 where the system has a code for it: not on
    /// macOS), its settings given back at the end. False, with errno, when it cannot.
    bool open_device(const std::string& path, long baud);
    /// Closes the device, as if the cable were pulled.
    void hang_up();
    const std::string& name() const { return name_; }
    /// Whether something keeps the pace of a line: the model on a pseudo-terminal of our
    /// own with a bit rate, a real port's own clock. A pseudo-terminal given with
    /// --device passes bytes as fast as they come.
    bool paced() const { return paced_; }
    /// Whether the host's opens and closes can be seen (on a pseudo-terminal of our own,
    /// where the system tells).
    bool sees_the_host() const { return watch_.fd() >= 0; }
    /// Whether the host left the terminal marked for exclusive use.
    bool exclusive_left() const;
    /// Whether the terminal has the settings it had when it was created.
    bool settings_restored() const;

    /// Waits up to `limit` for bytes from the host. Returns what came, each with the
    /// time its last bit is in under the line model; notes opens and closes.
    std::vector<std::pair<std::uint8_t, Clock::time_point>> receive(Clock::duration limit);
    /// Sends `bytes` so that they have arrived by the line model no earlier than
    /// `not_before` plus their own byte times. Returns when they were written.
    Clock::time_point send(const Bytes& bytes, Clock::time_point not_before);
    /// Sends `bytes` as a line of this pace carries them: a millisecond's worth at a
    /// time (more, to catch up, after a late wake-up), each group once it could have
    /// arrived. Returns when the last was written.
    Clock::time_point send_paced(const Bytes& bytes, Clock::time_point not_before);
    /// From now on the line is judged: bytes that arrive while the device is set to
    /// anything but `baud` bit/s and `frame` (as "8N1") are not understood, as a target
    /// listening there would hear noise; they are counted and dropped.
    void judge(long baud, const std::string& frame) {
        judged_ = std::to_string(baud) + " " + frame;
    }
    /// The device's bit rate and frame as the host (or a serial server) set them, as
    /// "19200 8N1".
    std::string setting() const;
    /// The first wrong setting that bytes arrived at, "" if none; how many bytes did.
    const std::string& misheard_at() const { return misheard_at_; }
    size_t misheard() const { return misheard_; }
    /// What the line is judged against, "" when it is not.
    const std::string& judged() const { return judged_; }
    /// From now on the host's bytes stay where they are, unread.
    void stop_reading() { deaf_ = true; }

    Clock::duration byte_time() const { return byte_time_; }
    /// The most any wait of the line (for the host's bytes, or to pace its own) went on
    /// past its time: how long a loaded machine kept the target from running, at least.
    Clock::duration latest_wake() const { return latest_wake_; }
    int opens() const { return opens_; }
    int closes() const { return closes_; }

  private:
    void write_out(const std::uint8_t* bytes, size_t count);
    /// Waits until `t`: sleeps most of the way, then spins, so that answers leave on
    /// time; notes how late it went on.
    void wait_until(Clock::time_point t);
    void note_wake(Clock::duration late) { latest_wake_ = std::max(latest_wake_, late); }

    Clock::duration byte_time_;
    bool modelled_ = true;  ///< false on a real line, which keeps its own pace
    bool paced_ = false;
    Clock::time_point rx_free_{};
    bool deaf_ = false;
    bool locked_ = false;
    bool device_saved_ = false;
    termios device_settings_{};
    int master_ = -1, slave_ = -1;
    HostWatch watch_;
    std::string name_, link_;
    termios initial_{};
    int opens_ = 0, closes_ = 0;
    std::string judged_, misheard_at_;
    size_t misheard_ = 0;
    Clock::duration latest_wake_{};
};

#endif
