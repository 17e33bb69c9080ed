// zentrava-target: the target's side of an upload, on a pseudo-terminal.
//
// It creates a pseudo-terminal, prints the device's path and waits for a host: the
// wake-up byte 'x', the announcement, the download command "@#" and its 'F', then
// records, each answered with ACK unless a fault was asked for. It keeps a descriptor
// of the device open for its whole life, so the host's probe and open do not hang it
// up, and learns of the host's opens and closes from inotify.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One process plays the device: main parses the options, creates a Line, and lets a Target run
// over it until the upload ends. Line owns the descriptors and stamps each received byte with the
// time it would have arrived at the chosen pace; Target feeds those bytes through a state machine
// of wake, download and records, and answers through the same Line. Everything runs on one thread,
// so while an answer is being held back nothing is read. The faults asked for are looked up by
// record number as the records come in. A reason string travels back from Target, and an empty one
// means the image is whole.
constexpr std::uint8_t ACK = 0x06, XOFF = 0x13;

// A raw literal, so the backslashes in the text print as they stand. A closing parenthesis
// directly followed by a double quote would end it early.
const char kHelp[] = R"(usage: zentrava-target [options]

Creates a pseudo-terminal that behaves like a target device, prints its path on one
line, and answers one upload. Exit status: 0 when the image arrived whole, 2 when it
did not (the reason is printed), 1 for bad options.

  --link PATH          also make PATH a symbolic link to the device
  --out FILE           write the received image (accepted records, in order) to FILE
  --expect FILE        firmware file (hex text) the received image must equal
  --baud B             behave as a line of B bit/s, 10 bits a byte: an answer goes
                       out no earlier than the record could have arrived, and takes
                       its own byte times
  --delay MS           wait MS before every answer to a record
  --records N          end after N accepted records, without waiting for the host
                       to let go (a second later, so that the last answer is read)
  --idle S             give up after S seconds without a byte or an open (default 30)
  --events             print a line as each step happens: "event wake", "event
                       download", "event record N" (record N taken whole)

  --announce TEXT      the announcement (default "pyr07"); "" sends none
  --announce-split MS  send the announcement in two halves, MS apart
  --chatter TEXT       talk before the announcement (boot text), at the line's pace
  --chatter-noise N    talk N pseudo-random bytes before the announcement, likewise
  --announce-delay MS  wait MS before the announcement (after the talk, if any)
  --download-answer T  the answer to "@#" (default "F"); "" sends none
  --download-delay MS  time taken to enter download mode before answering (default 0)

Per record N (1 for the first record of the image):
  --reject N:HH[:K]    answer the first K (default 1) transmissions with byte 0xHH
  --answer N:TEXT      answer the first transmission with TEXT instead of ACK
  --pause N:MS         answer XOFF, then ACK MS later
  --silent N           send no answer
  --noise N:COUNT      answer with COUNT pseudo-random bytes
  --stall N            stop reading halfway through record N, until the host lets
                       go (the host's writes back up); the summary says when

  --hangup-at WHEN     close the device (as if unplugged): "probe" at the host's
                       first open, "settle" a second after its second open, "wake"
                       instead of the announcement, "sync" half a second into a
                       half-sent announcement, "download" right after the F,
                       "record:N" halfway through record N, "answer:N" once record
                       N is in, instead of answering; the summary says when

TEXT takes C escapes (\r \n \\ \xHH); "|MS|" inside an answer waits MS between its
parts (write a literal | as \x7C).
)";

// Faults for one record number. The defaults mean no fault, and several options naming the same
// record add up in one entry; answer_record decides which of them wins.
struct RecordFault {
    std::uint8_t reject_byte = 0;
    int reject_times = 0;
    std::optional<std::string> answer;
    // Negative means no pause, since 0 is a valid request: XOFF with the ACK right behind it.
    long pause_ms = -1;
    bool silent = false;
    long noise = 0;
    bool stall_mid = false;      ///< stop reading halfway through the record
    bool hangup_mid = false;     ///< halfway through the record
    bool hangup_answer = false;  ///< instead of the answer
};

/// Where the target hangs up outside the records (those are per record).
enum class HangUp { never, probe, settle, wake, sync, download };

// The command line after parsing. A value of -1 in records or announce_split_ms means the option
// was not given, because 0 has a meaning of its own there; a baud of 0 switches the line model
// off.
struct Options {
    std::string link, out, expect;
    long baud = 0, delay_ms = 0, records = -1, idle_s = 30;
    std::string announce = "pyr07";
    long announce_split_ms = -1;
    std::string chatter;
    long chatter_noise = 0;
    long announce_delay_ms = 0;
    std::string download_answer = "F";
    long download_delay_ms = 0;
    HangUp hangup = HangUp::never;
    bool events = false;
    // Keyed by record number counted from 1; a record without an entry gets a plain ACK.
    std::map<long, RecordFault> faults;
};

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "zentrava-target: %s (see --help)\n", what.c_str());
    std::exit(1);
}

long to_long(const std::string& s, const std::string& option) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "12ms" is refused as well as empty and
    // negative values. Callers can rely on a result of at least 0.
    if (s.empty() || *end != '\0' || v < 0) usage_error("bad number for " + option + ": " + s);
    return v;
}

// Turns C escapes into bytes: "\x06" becomes the single byte 6, and an unknown escape such as "\q"
// loses its backslash and gives "q". A lone backslash at the end is kept, and \x without two hex
// digits after it yields a plain "x".
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Going through substr limits the number to two digits, so "\x41B" gives "A" followed
            // by "B".
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// "N:REST" -> N and REST.
std::pair<long, std::string> record_arg(const std::string& v, const std::string& option) {
    // Without a colon, npos makes the substr below take the whole string, which is how "--silent
    // 3" shares this function with "--reject 3:15".
    const size_t colon = v.find(':');
    const long n = to_long(v.substr(0, colon), option);
    if (n < 1) usage_error(option + " counts records from 1");
    return {n, colon == std::string::npos ? "" : v.substr(colon + 1)};
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        }
        if (a == "--events") {
            o.events = true;
            continue;
        }
        // Every option handled from here on takes a value, so options without one must be dealt
        // with above this check.
        if (i + 1 >= argc) usage_error("missing value for " + a);
        const std::string v = argv[++i];
        if (a == "--link")
            o.link = v;
        else if (a == "--out")
            o.out = v;
        else if (a == "--expect")
            o.expect = v;
        else if (a == "--baud")
            o.baud = to_long(v, a);
        else if (a == "--delay")
            o.delay_ms = to_long(v, a);
        else if (a == "--records")
            o.records = to_long(v, a);
        else if (a == "--idle")
            o.idle_s = to_long(v, a);
        else if (a == "--announce")
            o.announce = unescape(v);
        else if (a == "--announce-split")
            o.announce_split_ms = to_long(v, a);
        else if (a == "--chatter")
            o.chatter = unescape(v);
        else if (a == "--chatter-noise")
            o.chatter_noise = to_long(v, a);
        else if (a == "--announce-delay")
            o.announce_delay_ms = to_long(v, a);
        else if (a == "--download-delay")
            o.download_delay_ms = to_long(v, a);
        else if (a == "--download-answer")
            o.download_answer = unescape(v);
        else if (a == "--reject") {
            // For "2:15:3", n is 2 and rest is "15:3"; the second colon splits that into the hex
            // byte 0x15 and three transmissions to reject.
            auto [n, rest] = record_arg(v, a);
            const size_t colon = rest.find(':');
            const std::string hex = rest.substr(0, colon);
            char* end = nullptr;
            const long byte = std::strtol(hex.c_str(), &end, 16);
            if (hex.empty() || *end != '\0' || byte < 0 || byte > 255)
                usage_error("bad byte for --reject: " + hex);
            o.faults[n].reject_byte = static_cast<std::uint8_t>(byte);
            o.faults[n].reject_times = colon == std::string::npos
                                           ? 1
                                           : static_cast<int>(to_long(rest.substr(colon + 1), a));
        } else if (a == "--answer") {
            auto [n, rest] = record_arg(v, a);
            // Stored with its escapes intact. send_scripted splits at '|' first and unescapes
            // afterwards, which is what lets \x7C stand for a literal bar.
            o.faults[n].answer = rest;
        } else if (a == "--pause") {
            auto [n, rest] = record_arg(v, a);
            o.faults[n].pause_ms = to_long(rest, a);
        } else if (a == "--stall") {
            o.faults[record_arg(v, a).first].stall_mid = true;
        } else if (a == "--silent") {
            o.faults[record_arg(v, a).first].silent = true;
        } else if (a == "--noise") {
            auto [n, rest] = record_arg(v, a);
            o.faults[n].noise = to_long(rest, a);
        } else if (a == "--hangup-at") {
            const std::pair<const char*, HangUp> phases[] = {{"probe", HangUp::probe},
                                                             {"settle", HangUp::settle},
                                                             {"wake", HangUp::wake},
                                                             {"sync", HangUp::sync},
                                                             {"download", HangUp::download}};
            const auto phase = std::find_if(std::begin(phases), std::end(phases),
                                            [&](const auto& p) { return v == p.first; });
            if (phase != std::end(phases)) {
                // These phases share one field, so the last such option wins, while the record and
                // answer forms below are kept per record and can be combined with it.
                o.hangup = phase->second;
            } else if (v.rfind("record:", 0) == 0) {
                // Both prefixes, "record:" and "answer:", are seven characters long, hence the 7
                // here and below.
                o.faults[record_arg(v.substr(7), a).first].hangup_mid = true;
            } else if (v.rfind("answer:", 0) == 0) {
                o.faults[record_arg(v.substr(7), a).first].hangup_answer = true;
            } else {
                usage_error("bad value for --hangup-at: " + v);
            }
        } else {
            usage_error("unknown option " + a);
        }
    }
    return o;
}

// The handler does nothing but set this flag. Target::run tests it on each turn and returns
// normally, so that Line's destructor still runs and removes the symbolic link.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

/// Waits until `t`: sleeps most of the way, then spins, so that answers leave on time.
void wait_until(Clock::time_point t) {
    // A sleep may wake late by more than a byte time, so the last 200 microseconds are spent
    // polling the clock. At 115200 bit/s a byte takes only about 87 microseconds.
    const auto spin = std::chrono::microseconds(200);
    if (Clock::now() < t - spin) std::this_thread::sleep_until(t - spin);
    while (Clock::now() < t) {
    }
}

/// The device and the modelled wire. Times are when bytes are on the far end.
class Line {
  public:
    // Ten bits a byte and 10^9 ns a second give 10^10 / baud: 9600 bit/s makes 1041666 ns. A baud
    // of 0 gives a byte time of zero, and all the timing below then reduces to "now".
    explicit Line(long baud)
        : byte_time_(baud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / baud)
                              : std::chrono::nanoseconds(0)) {}
    ~Line() { hang_up(); }

    // Opens the pair, watches the device and makes the link, in that order. On failure it returns
    // false and leaves whatever was opened to the destructor.
    bool create(const std::string& link) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
        name_ = name;
        // Taken before anyone else can know the path, so these are the settings the host is
        // expected to put back.
        tcgetattr(slave_, &initial_);
        // Keeps a read with nothing waiting, or a write to a full terminal, from blocking the only
        // thread.
        fcntl(master_, F_SETFL, O_NONBLOCK);
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 ||
            inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            return false;
        }
        link_ = link;
        if (!link_.empty()) {
            // symlink fails if the path exists, so a link left by an earlier run has to go first.
            unlink(link_.c_str());
            if (symlink(name, link_.c_str()) != 0) return false;
        }
        return true;
    }
    // May be called more than once: the link name is cleared and each descriptor set to -1, so the
    // destructor finds nothing left to do after a hang-up that was asked for.
    void hang_up() {
        if (!link_.empty()) unlink(link_.c_str());
        link_.clear();
        for (int* fd : {&master_, &slave_, &inotify_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
    const std::string& name() const { return name_; }
    /// Whether the host left the terminal marked for exclusive use.
    bool exclusive_left() const {
        int excl = 0;
        return ioctl(slave_, TIOCGEXCL, &excl) == 0 && excl != 0;
    }
    // Compares the flags, the control characters and the output speed with those saved in create.
    // It needs the target's own descriptor of the device, so it has no meaning after hang_up.
    bool settings_restored() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
               now.c_cflag == initial_.c_cflag && now.c_lflag == initial_.c_lflag &&
               std::memcmp(now.c_cc, initial_.c_cc, sizeof now.c_cc) == 0 &&
               cfgetospeed(&now) == cfgetospeed(&initial_);
    }

    /// Waits up to `limit` for bytes from the host. Returns what came, each with the
    /// time its last bit is in under the line model; notes opens and closes.
    std::vector<std::pair<std::uint8_t, Clock::time_point>> receive(Clock::duration limit) {
        std::vector<std::pair<std::uint8_t, Clock::time_point>> got;
        // When deaf, the terminal is no longer polled for input, or its unread bytes would make
        // poll return at once each time. The inotify descriptor is still watched, which is how the
        // host's letting go is noticed.
        pollfd fds[2] = {{master_, static_cast<short>(deaf_ ? 0 : POLLIN), 0},
                         {inotify_, POLLIN, 0}};
        const int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        // A timeout and a signal both end here with an empty result, and the caller's loop then
        // looks at its flags and limits.
        if (poll(fds, 2, std::max(ms, 0)) <= 0) return got;
        if (fds[1].revents & POLLIN) read_events();
        if (deaf_) return got;
        std::uint8_t buf[4096];
        // If only inotify woke the poll there is nothing to read; the non-blocking read then
        // returns -1 and the loop below does not run.
        const ssize_t n = read(master_, buf, sizeof buf);
        const auto now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            // A pseudo-terminal delivers a block at once, so the bytes are queued on a modelled
            // wire. Three bytes read together at time t at 9600 bit/s, with the wire idle, are
            // stamped about t + 1.04, 2.08 and 3.12 ms. The max keeps a later read from
            // overlapping bytes still on the wire.
            rx_free_ = std::max(rx_free_, now) + byte_time_;
            got.emplace_back(buf[i], rx_free_);
        }
        return got;
    }
    /// Sends `bytes` so that they have arrived by the line model no earlier than
    /// `not_before` plus their own byte times. Returns when they were written.
    Clock::time_point send(const Bytes& bytes, Clock::time_point not_before) {
        const auto done =
            std::max(not_before, Clock::now()) + static_cast<long>(bytes.size()) * byte_time_;
        wait_until(done);
        // A host that has let go may leave the terminal full; the bytes are then lost,
        // as on a line nobody listens to.
        if (!bytes.empty()) [[maybe_unused]]
            ssize_t n = write(master_, bytes.data(), bytes.size());
        return Clock::now();
    }
    /// Sends `bytes` as a line of this pace carries them: a millisecond's worth at a
    /// time, each group once it could have arrived. Returns when the last was written.
    Clock::time_point send_paced(const Bytes& bytes, Clock::time_point not_before) {
        // At 115200 bit/s this is 11 bytes. Below 10000 bit/s a byte takes more than a millisecond
        // and the division gives 0, so the max keeps the loop advancing. With no line model
        // everything goes in one group, and an empty list never enters the loop.
        const long per_ms = byte_time_.count() > 0
                                ? std::max<long>(1, std::chrono::milliseconds(1) / byte_time_)
                                : static_cast<long>(bytes.size());
        Clock::time_point sent = std::max(not_before, Clock::now());
        for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(per_ms)) {
            const auto end = bytes.begin() + static_cast<long>(std::min(bytes.size(), at + per_ms));
            // Each group starts from the time the previous one was written, so the calls chain
            // into one continuous stream.
            sent = send(Bytes(bytes.begin() + static_cast<long>(at), end), sent);
        }
        return sent;
    }
    /// From now on the host's bytes stay where they are, unread.
    void stop_reading() { deaf_ = true; }
    Clock::duration byte_time() const { return byte_time_; }
    int opens() const { return opens_; }
    int closes() const { return closes_; }

  private:
    void read_events() {
        // The buffer is read as inotify_event structures, which need their alignment.
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(inotify_, buf, sizeof buf);
        for (char* p = buf; n > 0 && p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_OPEN) ++opens_;
            if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ++closes_;
            // Events vary in length: a fixed header, then len bytes of name. Stepping by the
            // header alone would go wrong for an event that carries a name.
            p += sizeof(inotify_event) + e->len;
        }
    }

    Clock::duration byte_time_;
    // When the modelled wire becomes free again after the last byte received.
    Clock::time_point rx_free_{};
    bool deaf_ = false;
    int master_ = -1, slave_ = -1, inotify_ = -1;
    std::string name_, link_;
    termios initial_{};
    int opens_ = 0, closes_ = 0;
};

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Decides whether a scripted answer rejects the record. ACK, XOFF, the letters A to H, K and X do
// not; any other byte does, so "B" followed by \x06 still accepts while \x15 does not.
bool error_byte(std::uint8_t b) {
    return b != ACK && b != XOFF && !((b >= 'A' && b <= 'H') || b == 'K' || b == 'X');
}

/// One upload, from the target's side.
class Target {
  public:
    // Keeps references only, so the options and the line must outlive the target.
    Target(const Options& o, Line& line) : o_(o), line_(line) {}

    /// Runs until the host lets go of the device, a limit is reached or a fault ends
    /// it. Returns the reason the image is not whole, or "" when it is.
    std::string run() {
        auto last_activity = Clock::now();
        for (;;) {
            if (g_stop) return "stopped by a signal";
            if (o_.hangup == HangUp::probe && line_.opens() > 0) {
                return hang_up("at the host's probe");
            }
            if (o_.hangup == HangUp::settle && line_.opens() > 1) {
                // The second starts when this loop first sees the second open, and is checked on
                // later turns so that bytes are still read meanwhile.
                if (settle_from_ == Clock::time_point{}) settle_from_ = Clock::now();
                if (Clock::now() - settle_from_ >= std::chrono::seconds(1)) {
                    return hang_up("during the settle");
                }
            }
            if (sync_hangup_ != Clock::time_point{} && Clock::now() >= sync_hangup_) {
                return hang_up("during synchronisation");
            }
            // The host has closed as often as it has opened. This is ignored before the wake-up
            // byte, because a probe that opens and closes (1 and 1) would otherwise end the run;
            // after 'x' the counts go from 2 and 1 to 2 and 2, and the run ends.
            if (phase_ != Phase::wake && line_.closes() >= line_.opens() && line_.opens() > 0)
                break;
            if (o_.records >= 0 && static_cast<long>(accepted_) >= o_.records) {
                if (done_at_ == Clock::time_point{})
                    done_at_ = Clock::now() + std::chrono::seconds(1);
                if (Clock::now() >= done_at_) break;
            }
            if (Clock::now() - last_activity > std::chrono::seconds(o_.idle_s)) {
                return "no byte from the host for " + std::to_string(o_.idle_s) + " s";
            }
            const int events = line_.opens() + line_.closes();
            // Time-based hang-ups are only noticed between calls, so they use a shorter wait of 10
            // ms to happen close to their moment.
            const auto got = line_.receive(std::chrono::milliseconds(
                o_.hangup == HangUp::settle || o_.hangup == HangUp::sync ? 10 : 100));
            if (!got.empty() || line_.opens() + line_.closes() != events)
                last_activity = Clock::now();
            for (const auto& [b, at] : got) {
                // take returns false only after hang_up has set the reason; the rest of the batch
                // is dropped.
                if (!take(b, at)) return reason_;
            }
        }
        // A silent, noisy or stalled record sets a reason without ending the loop. It outranks the
        // checks below, so such a run is reported by its fault even if later records were
        // accepted.
        if (!reason_.empty()) return reason_;
        if (phase_ != Phase::records) return "the host let go before download mode";
        if (!pending_.empty()) return "the host stopped in the middle of a record";
        return "";
    }

    void summary(std::FILE* f) const {
        const double elapsed = std::chrono::duration<double>(last_answer_ - first_record_).count();
        std::fprintf(
            f, "zentrava-target: records %zu, bytes %zu, rejections %d, pauses %d, elapsed %.6f s",
            accepted_, image_.size(), rejections_, pauses_, transmissions_ ? elapsed : 0.0);
        if (line_.byte_time().count() > 0 && transmissions_ > 0) {
            // Wire time covers both directions, records and answers. At 115200 bit/s a 130-byte
            // record and its ACK take 131 byte times, about 11.37 ms; spread over 12 ms elapsed,
            // that is an efficiency of about 0.948.
            const double wire =
                std::chrono::duration<double>(line_.byte_time()).count() * wire_bytes_;
            std::fprintf(f, ", wire %.6f s, efficiency %.4f", wire,
                         elapsed > 0 ? wire / elapsed : 0.0);
        }
        if (!turnarounds_.empty()) {
            // From an answer leaving to the next record's first byte: the host's turn.
            std::vector<Clock::duration> t = turnarounds_;
            std::sort(t.begin(), t.end());
            std::fprintf(f, ", host turnaround median %.0f us",
                         std::chrono::duration<double, std::micro>(t[t.size() / 2]).count());
        }
        std::fprintf(f, "\n");
    }
    const Bytes& image() const { return image_; }
    bool hung_up() const { return hung_up_; }

  private:
    enum class Phase { wake, download, records };

    /// Acts on one byte from the host; false when the conversation must end.
    bool take(std::uint8_t b, Clock::time_point at) {
        switch (phase_) {
            case Phase::wake:
                // Anything before the wake-up byte is ignored.
                if (b != 'x') return true;
                if (o_.hangup == HangUp::wake) {
                    hang_up("instead of the announcement");
                    return false;
                }
                // From here a repeated 'x' no longer triggers an announcement; it falls to the
                // download phase, which skips it.
                phase_ = Phase::download;
                event("wake");
                announce(at);
                return true;
            case Phase::download:
                // '#' counts only directly after '@'. "@@#" still works because a second '@' keeps
                // the flag, while "@x#" clears it.
                if (b == '@') {
                    at_seen_ = true;
                } else if (b == '#' && at_seen_) {
                    // There is no way back from this phase: every later byte is record data, even
                    // another "@#".
                    phase_ = Phase::records;
                    line_.send(bytes_of(o_.download_answer),
                               at + std::chrono::milliseconds(o_.download_delay_ms));
                    event("download");
                    if (o_.hangup == HangUp::download) {
                        hang_up("after the download answer");
                        return false;
                    }
                } else {
                    at_seen_ = false;
                }
                return true;
            case Phase::records: return record_byte(b, at);
        }
        return true;
    }

    // Sends the talk, waits, then sends the announcement, carrying `at` forward so each part is
    // timed from the one before. It blocks until the last part is out.
    void announce(Clock::time_point at) {
        Bytes talk = bytes_of(o_.chatter);
        const Bytes noisy = noise(static_cast<size_t>(o_.chatter_noise));
        talk.insert(talk.end(), noisy.begin(), noisy.end());
        if (!talk.empty()) at = line_.send_paced(talk, at);
        at += std::chrono::milliseconds(o_.announce_delay_ms);
        const Bytes text = bytes_of(o_.announce);
        const bool split = o_.announce_split_ms >= 0 || o_.hangup == HangUp::sync;
        // A text of fewer than two bytes cannot be halved and goes out whole.
        if (!split || text.size() < 2) {
            line_.send(text, at);
            return;
        }
        // The first half is the shorter one for an odd length: "pyr07" goes out as "py" and "r07".
        const auto half = text.begin() + static_cast<long>(text.size() / 2);
        const auto sent = line_.send(Bytes(text.begin(), half), at);
        if (o_.hangup == HangUp::sync) {
            // Only the time is noted here; run does the hanging up, so the host's bytes are still
            // read during that half second. The second half is never sent.
            sync_hangup_ = sent + std::chrono::milliseconds(500);
            return;
        }
        line_.send(Bytes(half, text.end()), sent + std::chrono::milliseconds(o_.announce_split_ms));
    }

    // Collects a record byte by byte, applies the faults that strike before it is complete, and
    // passes it to answer_record once it is. Returns false only after a hang-up.
    bool record_byte(std::uint8_t b, Clock::time_point at) {
        if (stalled_) return true;  // read before the stall: as good as unread
        // `at` marks the end of the byte, so one byte time is taken off to start the clock at its
        // beginning.
        if (pending_.empty() && transmissions_ == 0) first_record_ = at - line_.byte_time();
        if (pending_.empty() && transmissions_ > 0) {
            // `at` is when the byte is in under the line model; it was read a byte
            // time earlier.
            turnarounds_.push_back(at - line_.byte_time() - last_answer_);
        }
        pending_.push_back(b);
        // The record under way is accepted_ + 1. A rejected record leaves accepted_ alone, so its
        // retransmission finds the same fault again.
        const RecordFault* fault = fault_for(accepted_ + 1);
        // The first two bytes are a big-endian length that does not count itself: 0x00 0x80 gives
        // 2 + 128 = 130 bytes in all, and the halfway faults strike at byte 65. Until both have
        // arrived the size is unknown and held as 0.
        const size_t size = pending_.size() >= 2 ? 2u + (pending_[0] << 8 | pending_[1]) : 0;
        if (fault && fault->stall_mid && size > 0 && pending_.size() >= size / 2) {
            line_.stop_reading();
            stalled_ = true;
            // Only the reason is set. The run goes on until the host closes the device or a limit
            // is reached, and then returns it.
            reason_ = "stopped reading halfway through record " + std::to_string(accepted_ + 1) +
                      " as asked, at " + monotonic_now();
            return true;
        }
        if (fault && fault->hangup_mid && size > 0 && pending_.size() >= size / 2) {
            hang_up("halfway through record " + std::to_string(accepted_ + 1));
            return false;
        }
        if (size == 0 || pending_.size() < size) return true;
        if (fault && fault->hangup_answer) {
            hang_up("instead of answering record " + std::to_string(accepted_ + 1));
            return false;
        }
        answer_record(fault, at + std::chrono::milliseconds(o_.delay_ms));
        // Only after answer_record, which still copies these bytes into the image.
        pending_.clear();
        return true;
    }

    // Picks one answer for a complete record. The order of the branches is the precedence:
    // silence, noise, rejection, scripted answer, pause, then plain ACK. Only an accepted record
    // joins the image and moves the count on.
    void answer_record(const RecordFault* fault, Clock::time_point at) {
        event("record " + std::to_string(accepted_ + 1));
        // The number of earlier transmissions of this same record. With "--reject 2:15:2" tries 0
        // and 1 get 0x15 and try 2 gets ACK. Scripted answers and pauses need try 0, so a
        // rejection on the same record displaces them.
        const int tries = tries_++;
        ++transmissions_;
        wire_bytes_ += pending_.size();
        bool accepted = true;
        if (fault && fault->silent) {
            reason_ = "kept silent after record " + std::to_string(accepted_ + 1) + " as asked";
            // Leaves before the bookkeeping below: the record is neither accepted nor counted as
            // rejected, and if the host sends it again it meets the same silence.
            return;
        } else if (fault && fault->noise > 0) {
            accepted = false;
            last_answer_ = line_.send(noise(static_cast<size_t>(fault->noise)), at);
            wire_bytes_ += static_cast<size_t>(fault->noise);
            reason_ = "sent noise after record " + std::to_string(accepted_ + 1) + " as asked";
        } else if (fault && tries < fault->reject_times) {
            // Not accepted whatever the chosen byte is, so the same record number is expected
            // again.
            accepted = false;
            last_answer_ = line_.send({fault->reject_byte}, at);
            wire_bytes_ += 1;
        } else if (fault && tries == 0 && fault->answer) {
            accepted = send_scripted(*fault->answer, at);
        } else if (fault && tries == 0 && fault->pause_ms >= 0) {
            ++pauses_;
            const auto paused = line_.send({XOFF}, at);
            // The pause runs from the moment XOFF was written, and this call blocks for all of it.
            last_answer_ = line_.send({ACK}, paused + std::chrono::milliseconds(fault->pause_ms));
            wire_bytes_ += 2;
        } else {
            last_answer_ = line_.send({ACK}, at);
            wire_bytes_ += 1;
        }
        if (!accepted) {
            ++rejections_;
            return;
        }
        // The two length bytes go in as well, so the saved image and the comparison with --expect
        // include them.
        image_.insert(image_.end(), pending_.begin(), pending_.end());
        ++accepted_;
        // The next record starts with a fresh count of transmissions.
        tries_ = 0;
    }

    /// Sends an answer of parts separated by "|MS|"; true unless it holds an error byte.
    bool send_scripted(const std::string& text, Clock::time_point at) {
        bool accepted = true;
        size_t start = 0;
        for (;;) {
            const size_t bar = text.find('|', start);
            // On the last part bar is npos; the length is then very large and substr stops at the
            // end of the text.
            const Bytes part = bytes_of(unescape(text.substr(start, bar - start)));
            for (std::uint8_t b : part) accepted &= !error_byte(b);
            last_answer_ = line_.send(part, at);
            wire_bytes_ += part.size();
            if (bar == std::string::npos) break;
            const size_t close = text.find('|', bar + 1);
            if (close == std::string::npos) break;
            at = last_answer_ + std::chrono::milliseconds(
                                    std::atol(text.substr(bar + 1, close - bar - 1).c_str()));
            start = close + 1;
        }
        return accepted;
    }

    /// Tells whoever runs the simulator, as it happens (--events).
    void event(const std::string& what) const {
        if (!o_.events) return;
        std::printf("zentrava-target: event %s\n", what.c_str());
        // Standard output is buffered when it goes to a pipe, and whoever is reading needs the
        // line at the moment of the step.
        std::fflush(stdout);
    }

    /// Now on the monotonic clock, which the tests share, to time the host's reaction.
    static std::string monotonic_now() {
        char at[64];
        std::snprintf(at, sizeof at, "%.6f",
                      std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
        return at;
    }

    // Closes the line and records why. The reason is also returned, so run can pass it straight
    // on, while take leaves it in reason_ for run to pick up.
    std::string hang_up(const std::string& when) {
        // Read before closing, so that a host's reaction cannot appear to come earlier than the
        // hang-up.
        const std::string at = monotonic_now();
        line_.hang_up();
        hung_up_ = true;
        reason_ = "hung up " + when + " as asked, at " + at;
        return reason_;
    }

    static Bytes noise(size_t count) {
        Bytes b(count);
        // A fixed start makes every call give the same sequence, so a failing run can be repeated
        // exactly.
        unsigned long state = 12345;
        for (std::uint8_t& x : b) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top byte is used because the low bits of such a linear congruential generator
            // repeat after short periods.
            x = static_cast<std::uint8_t>(state >> 56);
        }
        return b;
    }

    // Returns null for a record without faults. The pointer goes into the options' map, which does
    // not change during the run.
    const RecordFault* fault_for(size_t record) const {
        const auto it = o_.faults.find(static_cast<long>(record));
        return it == o_.faults.end() ? nullptr : &it->second;
    }

    const Options& o_;
    Line& line_;
    Phase phase_ = Phase::wake;
    bool at_seen_ = false;
    // Bytes of the record under way, its length included; empty between records, which is how
    // record_byte recognises a first byte.
    Bytes pending_;
    Bytes image_;
    size_t accepted_ = 0;
    int tries_ = 0, rejections_ = 0, pauses_ = 0;
    // Counts every complete record received, repeats included, whereas accepted_ counts each
    // record once.
    long transmissions_ = 0;
    size_t wire_bytes_ = 0;
    std::string reason_;
    Clock::time_point first_record_{}, last_answer_{};
    std::vector<Clock::duration> turnarounds_;
    bool hung_up_ = false;
    bool stalled_ = false;
    // For this and the two times below, the default value means "not set yet".
    Clock::time_point done_at_{};
    Clock::time_point settle_from_{}, sync_hangup_{};
};

// Returns an empty string when the image equals what the firmware file loads to. An exception
// while loading becomes the reason, so the summary is still printed and the exit status is 2.
std::string compare_with(const std::string& expect, const Bytes& image) {
    try {
        FirmwareFile file(expect.c_str());
        if (file.Load() != image) return "the received image differs from " + expect;
    } catch (const std::exception& e) {
        return expect + ": " + e.what();
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // If the reader of standard output goes away, a write then fails instead of ending the process
    // before the link is removed.
    signal(SIGPIPE, SIG_IGN);

    Line line(o.baud);
    if (!line.create(o.link)) {
        std::perror("zentrava-target: cannot create the device");
        return 1;
    }
    std::printf("%s\n", line.name().c_str());
    // A host or script waits for this path before it can open anything, so it must not linger in
    // the buffer.
    std::fflush(stdout);

    Target target(o, line);
    std::string reason = target.run();
    // Written whatever the outcome, so a partial image can be looked at too.
    if (!o.out.empty()) {
        std::ofstream(o.out, std::ios::binary)
            .write(reinterpret_cast<const char*>(target.image().data()),
                   static_cast<long>(target.image().size()));
    }
    // An earlier reason is kept, since comparing an incomplete image would only hide it.
    if (reason.empty() && !o.expect.empty()) reason = compare_with(o.expect, target.image());
    target.summary(stdout);
    // After a hang-up the descriptors are closed, and neither question can be put to the device
    // any more.
    if (!target.hung_up()) {
        std::printf("zentrava-target: line settings %s\n",
                    line.settings_restored() ? "restored" : "NOT restored");
        std::printf("zentrava-target: device %s\n",
                    line.exclusive_left() ? "NOT released (left exclusive)" : "released");
    }
    std::printf("zentrava-target: %s\n", reason.empty() ? "image received whole" : reason.c_str());
    return reason.empty() ? 0 : 2;
}
