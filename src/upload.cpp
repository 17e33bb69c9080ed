#include <algorithm>
#include <cstdint>
#include <iostream>

#include "firmware.h"
#include "serport_e.h"
#include "zentrava.h"

namespace {

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t XOFF = 0x13;
constexpr int kAnswerTimeoutMs = 2000;
// How long a full transmit queue may take no byte before the line is asked whether it
// is stuck: far longer than a chunk's wire time at the lowest bit rate.
constexpr long long kRefillStallMs = 500;

void check_quit() {
    if (quit.load()) throw GenericException("Terminated by user!");
}

/// Takes every waiting byte, one at a time, looking at `quit` after each.
template <typename OnByte>
void drain(SerPort_E& port, OnByte on_byte) {
    std::uint8_t b;
    while (port.Read(&b, 1) > 0) {
        check_quit();
        on_byte(b);
    }
}

/// Recognises the target's announcement: "pyr" and two decimal digits. A byte that
/// breaks the pattern starts it over without being looked at as a first letter, and
/// any byte after a complete announcement starts it over too.
class AnnouncementMatcher {
  public:
    void feed(std::uint8_t b) {
        static const char kLetters[] = "pyr";
        const bool digit = b >= '0' && b <= '9';
        if (state_ < 3 && b == static_cast<std::uint8_t>(kLetters[state_])) {
            ++state_;
        } else if ((state_ == 3 || state_ == 4) && digit) {
            ++state_;
        } else {
            state_ = 0;
        }
    }
    bool complete() const { return state_ == 5; }

  private:
    int state_ = 0;
};

/// Attempts of up to 2000 ms until the announcement has arrived. The match is judged
/// only when an attempt ends, so it may span attempts. The timeout is time: 2000 ms for
/// every 2 s of it, at least one attempt's worth, from the first attempt on. A target
/// that talks before its announcement ends an attempt at every pause in its talk, and
/// must not use up the time in a few milliseconds. The verdict comes only from a wait
/// begun after the deadline was seen to pass: a process stopped past its deadline has
/// not yet looked at what came meanwhile.
void synchronise(SerPort_E& port, int timeout_s) {
    const long long budget = std::max(timeout_s / 2, 1);
    const long long deadline = MilliTime() + budget * kAnswerTimeoutMs;
    AnnouncementMatcher matcher;
    for (;;) {
        check_quit();
        const long long left = deadline - MilliTime();
        const int wait = static_cast<int>(std::clamp<long long>(left, 1, kAnswerTimeoutMs));
        if (port.WaitForReads(wait) > 0) {
            drain(port, [&](std::uint8_t b) { matcher.feed(b); });
        }
        if (matcher.complete()) return;
        if (left <= 0) throw GenericException("Target is not responding.");
    }
}

void enter_download_mode(SerPort_E& port) {
    MilliSleep(500);
    // Whatever the target said after its announcement is not an answer to the command.
    // Dropped before the command, not after it: a quick target's answer may already be
    // in by the time the command has been written.
    port.PurgeReads();
    const std::uint8_t command[] = {'@', '#'};
    port.Write(command, sizeof command);
    port.WaitForWrites();
    MilliSleep(250);
    port.WaitForReads(kAnswerTimeoutMs);
    std::uint8_t answer = 0;
    if (port.Read(&answer, 1) == 0 || answer != 'F') {
        throw GenericException("Target is not in sync... aborting.");
    }
}

/// Queues the whole record, refilling the transmit queue as it empties so that the line
/// never idles inside a record, and waits once, at the end, until it is on the wire.
/// Should the queue take nothing for a while, the port's own bounded wait decides
/// whether the line is stuck.
void send_record(SerPort_E& port, const std::uint8_t* record, unsigned size) {
    unsigned queued = 0;
    long long progress_at = MilliTime();
    for (;;) {
        const int n = port.Write(record + queued, size - queued);
        queued += static_cast<unsigned>(n);
        if (queued == size) break;
        check_quit();
        if (n > 0) {
            progress_at = MilliTime();
        } else if (MilliTime() - progress_at >= kRefillStallMs) {
            port.WaitForWrites();
            progress_at = MilliTime();
        }
        // The queue holds 4096 bytes, over 80 ms of wire time at the highest bit rate:
        // a refill every millisecond keeps it from running dry.
        MilliSleep(1);
    }
    port.WaitForWrites();
}

bool ignored_answer(std::uint8_t b) {
    return (b >= 'A' && b <= 'H') || b == 'K' || b == 'X';
}

struct Answer {
    bool rejected = false;
    std::int64_t acknowledged = 0;  ///< bytes to count as acknowledged
};

/// Waits for the target's verdict on one transmission of `size` bytes. A pause (XOFF)
/// that is the last decisive byte of a drain keeps waiting; error bytes add up over
/// all waits of the transmission, an ACK among them starting the count again, and four
/// of them mean the image is damaged.
Answer await_answer(SerPort_E& port, unsigned size) {
    Answer answer;
    enum { nothing, paused, decided } state = nothing;
    int errors = 0;
    do {
        check_quit();
        if (port.WaitForReads(kAnswerTimeoutMs) == 0) {
            throw GenericException("Target is not responding.");
        }
        drain(port, [&](std::uint8_t b) {
            if (b == ACK) {
                answer.acknowledged += size;
                errors = 0;
                state = decided;
            } else if (b == XOFF) {
                MilliSleep(50);
                state = paused;
            } else if (!ignored_answer(b)) {
                if (++errors > 3) throw GenericException("CRC error... file damaged.");
                answer.rejected = true;
                state = decided;
            }
        });
    } while (state == paused);
    return answer;
}

void print_progress(int percent) {
    std::cout << "Transferring... " << percent << "% done." << std::endl;
}

/// Sends the records one at a time, stop and wait. A rejected record is sent again,
/// however many error bytes its answer held; an answer of ignored letters only moves
/// on. A progress line comes before the first record and whenever the percentage of
/// acknowledged bytes changes.
void transfer(SerPort_E& port, const Image& image) {
    const std::int64_t total = static_cast<std::int64_t>(image.size());
    std::size_t position = 0;
    std::int64_t acknowledged = 0;
    int last_percent = -1;
    for (;;) {
        // A record acknowledged twice counts twice, so the sum may pass the total.
        const int percent =
            static_cast<int>(std::min<std::int64_t>(acknowledged * 100 / total, 100));
        if (percent != last_percent) print_progress(percent);
        const unsigned size = (image[position] << 8 | image[position + 1]) + 2u;
        send_record(port, &image[position], size);
        const Answer answer = await_answer(port, size);
        acknowledged += answer.acknowledged;
        if (!answer.rejected) position += size;
        if (position >= image.size()) return;
        last_percent = percent;
    }
}

void check_device(SerPort_E& port, const char* devicename) {
    switch (port.Check(devicename)) {
        case SP_CHECK_NOT_TTY: throw GenericException("Not a tty device!");
        case SP_CHECK_NOT_FOUND: throw GenericException("Device not found!");
        case SP_CHECK_ACCESS_DENIED: throw GenericException("Access denied or device in use!");
        case SP_CHECK_ACCESS_ERROR: throw GenericException("Device access error!");
        default: break;
    }
}

}  // namespace

void upload_firmware(const char* filename, const char* devicename, int bitrate, int timeout) {
    SerPort_E port;
    FirmwareFile file(filename);
    check_device(port, devicename);
    try {
        port.Open(devicename, bitrate, "8N1", 32);
    } catch (const SerPort_Exception&) {
        // A serial server's Open takes seconds (the connection, the negotiation), and
        // an interrupt cuts it short: that is the user's doing, not the server's.
        check_quit();
        throw;
    }
    std::cout << "Serial device " << devicename << " opened..." << std::endl;
    MilliSleep(5000);
    port.PurgeAll();
    check_quit();
    std::cout << "Syncing with the Brontevalk device..." << std::endl;
    const std::uint8_t wake_up = 'x';
    port.Write(&wake_up, 1);
    port.WaitForWrites();
    synchronise(port, timeout);
    enter_download_mode(port);
    MilliSleep(500);
    const Image image = file.Load();
    if (!image.empty()) transfer(port, image);
    port.Close();
    std::cout << "Transferring... 100% done." << std::endl;
    std::cout << "Target updated successfully." << std::endl;
}
