#include "target.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

constexpr std::uint8_t ACK = 0x06, XOFF = 0x13;

/// The answer letters the host passes over, as it names them.
bool ignored_answer(std::uint8_t b) {
    return (b >= 'A' && b <= 'H') || b == 'K' || b == 'X';
}

/// Whether the host takes `b` in an answer for a rejection.
bool rejects(std::uint8_t b) {
    return b != ACK && b != XOFF && !ignored_answer(b);
}

/// Now on the monotonic clock, which the tests share, to time the host's reaction.
std::string monotonic_now() {
    char at[64];
    std::snprintf(at, sizeof at, "%.6f",
                  std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
    return at;
}

/// The same pseudo-random bytes every time.
Bytes noise(size_t count) {
    Bytes b(count);
    // 64 bits on every system: unsigned long has 32 on a 32-bit one.
    std::uint64_t state = 12345;
    for (std::uint8_t& x : b) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        x = static_cast<std::uint8_t>(state >> 56);
    }
    return b;
}

}  // namespace

std::string Target::run() {
    auto last_activity = Clock::now();
    for (;;) {
        if (stop_) return "stopped by a signal";
        if (o_.hangup == HangUp::probe && line_.opens() > 0) {
            hang_up("at the host's probe");
            // The host opens the name again after its probe: the number stays taken
            // (the line holds it) until we are stopped or --idle has passed, so that
            // the host finds nothing there rather than someone else's device.
            const auto until = Clock::now() + std::chrono::seconds(o_.idle_s);
            while (!stop_ && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return reason_;
        }
        if (o_.hangup == HangUp::settle && line_.opens() > 1) {
            if (settle_from_ == Clock::time_point{}) settle_from_ = Clock::now();
            if (Clock::now() - settle_from_ >= std::chrono::seconds(1)) {
                return hang_up("during the settle");
            }
        }
        if (sync_hangup_ != Clock::time_point{} && Clock::now() >= sync_hangup_) {
            return hang_up("during synchronisation");
        }
        // Bytes not understood (a line set wrong) are the host's too: once it lets go
        // after them, it is not coming back to wake the target.
        const bool host_talked = phase_ != Phase::wake || line_.misheard() > 0;
        if (host_talked && line_.closes() >= line_.opens() && line_.opens() > 0) break;
        if (limit_reached()) {
            if (done_at_ == Clock::time_point{}) done_at_ = Clock::now() + std::chrono::seconds(1);
            if (Clock::now() >= done_at_) break;
        }
        // Before the host comes, only an --idle that was asked for counts: whoever
        // starts the simulator and then types the program's command may take a while.
        const bool host_came = line_.opens() > 0 || phase_ != Phase::wake || bytes_seen_;
        if (!host_came && !o_.idle_given) last_activity = Clock::now();
        if (Clock::now() - last_activity > std::chrono::seconds(o_.idle_s)) {
            return "no byte from the host for " + std::to_string(o_.idle_s) + " s";
        }
        const int events = line_.opens() + line_.closes();
        const size_t misheard = line_.misheard();
        const auto got = line_.receive(std::chrono::milliseconds(
            o_.hangup == HangUp::settle || o_.hangup == HangUp::sync ? 10 : 100));
        if (!got.empty() || line_.opens() + line_.closes() != events ||
            line_.misheard() != misheard) {
            last_activity = Clock::now();
        }
        if (!got.empty()) bytes_seen_ = true;
        for (const auto& [b, at] : got) {
            if (!take(b, at)) return reason_;
        }
    }
    if (!reason_.empty()) return reason_;
    if (phase_ != Phase::records) return "the host let go before download mode";
    if (!pending_.empty()) return "the host stopped in the middle of a record";
    return "";
}

void Target::summary(std::FILE* f) const {
    const double elapsed = std::chrono::duration<double>(last_answer_ - first_record_).count();
    std::fprintf(
        f, "zentrava-target: records %zu, bytes %zu, rejections %d, pauses %d, elapsed %.6f s",
        accepted_, image_.size(), rejections_, pauses_, transmissions_ ? elapsed : 0.0);
    // Against a line nothing paced, the wire time is no limit the host could have met.
    if (line_.paced() && transmissions_ > 0) {
        const double wire = std::chrono::duration<double>(line_.byte_time()).count() * wire_bytes_;
        std::fprintf(f, ", wire %.6f s, efficiency %.4f", wire, elapsed > 0 ? wire / elapsed : 0.0);
    } else if (transmissions_ > 0) {
        std::fprintf(f, ", line not paced: no efficiency");
    }
    if (!turnarounds_.empty()) {
        // From an answer leaving to the next record's first byte: the host's turn.
        std::vector<Clock::duration> t = turnarounds_;
        std::sort(t.begin(), t.end());
        std::fprintf(f, ", host turnaround median %.0f us",
                     std::chrono::duration<double, std::micro>(t[t.size() / 2]).count());
    }
    // An answer missed for want of the machine, not of the host, shows here.
    std::fprintf(f, ", woken late by up to %.3f s\n",
                 std::chrono::duration<double>(line_.latest_wake()).count());
}

bool Target::take(std::uint8_t b, Clock::time_point at) {
    switch (phase_) {
        case Phase::wake:
            if (b != 'x') return true;
            if (o_.hangup == HangUp::wake) {
                hang_up("instead of the announcement");
                return false;
            }
            phase_ = Phase::download;
            event("wake");
            announce(at);
            return true;
        case Phase::download:
            if (b == '@') {
                at_seen_ = true;
            } else if (b == '#' && at_seen_) {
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

void Target::announce(Clock::time_point at) {
    Bytes talk = bytes_of(o_.chatter);
    const Bytes noisy = noise(static_cast<size_t>(o_.chatter_noise));
    talk.insert(talk.end(), noisy.begin(), noisy.end());
    if (!talk.empty()) at = line_.send_paced(talk, at);
    at += std::chrono::milliseconds(o_.announce_delay_ms);
    const Bytes text = bytes_of(o_.announce);
    const bool split = o_.announce_split_ms >= 0 || o_.hangup == HangUp::sync;
    if (!split || text.size() < 2) {
        line_.send(text, at);
        return;
    }
    const auto half = text.begin() + static_cast<long>(text.size() / 2);
    const auto sent = line_.send(Bytes(text.begin(), half), at);
    if (o_.hangup == HangUp::sync) {
        sync_hangup_ = sent + std::chrono::milliseconds(500);
        return;
    }
    line_.send(Bytes(half, text.end()), sent + std::chrono::milliseconds(o_.announce_split_ms));
}

bool Target::record_byte(std::uint8_t b, Clock::time_point at) {
    if (stalled_) return true;  // read before the stall: as good as unread
    if (pending_.empty() && transmissions_ == 0) first_record_ = at - line_.byte_time();
    if (pending_.empty() && transmissions_ > 0) {
        // `at` is when the byte is in under the line model; it was read a byte
        // time earlier.
        turnarounds_.push_back(at - line_.byte_time() - last_answer_);
    }
    pending_.push_back(b);
    const RecordFault* fault = fault_for(accepted_ + 1);
    const size_t size = pending_.size() >= 2 ? 2u + (pending_[0] << 8 | pending_[1]) : 0;
    if (fault && fault->stall_mid && size > 0 && pending_.size() >= size / 2) {
        line_.stop_reading();
        stalled_ = true;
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
    pending_.clear();
    return true;
}

void Target::answer_record(const RecordFault* fault, Clock::time_point at) {
    event("record " + std::to_string(accepted_ + 1));
    const int tries = tries_++;
    ++transmissions_;
    wire_bytes_ += pending_.size();
    bool accepted = true;
    if (fault && fault->silent) {
        reason_ = "kept silent after record " + std::to_string(accepted_ + 1) + " as asked";
        return;
    } else if (fault && fault->noise > 0) {
        accepted = false;
        // At the line's pace, as a babbling target's bytes come: all of them at the end
        // would be a silence of their whole wire time, longer than an answer may take.
        last_answer_ = line_.send_paced(noise(static_cast<size_t>(fault->noise)), at);
        wire_bytes_ += static_cast<size_t>(fault->noise);
        reason_ = "sent noise after record " + std::to_string(accepted_ + 1) + " as asked";
    } else if (fault && tries < fault->reject_times) {
        accepted = false;
        last_answer_ = line_.send({fault->reject_byte}, at);
        wire_bytes_ += 1;
    } else if (fault && tries == 0 && fault->answer) {
        accepted = send_scripted(*fault->answer, at);
    } else if (fault && tries == 0 && fault->pause_ms >= 0) {
        ++pauses_;
        const auto paused = line_.send({XOFF}, at);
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
    image_.insert(image_.end(), pending_.begin(), pending_.end());
    ++accepted_;
    tries_ = 0;
}

bool Target::send_scripted(const std::string& text, Clock::time_point at) {
    bool accepted = true;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        const Bytes part = bytes_of(unescape(text.substr(start, bar - start)));
        for (std::uint8_t b : part) accepted &= !rejects(b);
        last_answer_ = line_.send(part, at);
        wire_bytes_ += part.size();
        if (bar == std::string::npos) break;
        const size_t close = text.find('|', bar + 1);
        if (close == std::string::npos) break;
        at = last_answer_ +
             std::chrono::milliseconds(std::atol(text.substr(bar + 1, close - bar - 1).c_str()));
        start = close + 1;
    }
    return accepted;
}

void Target::event(const std::string& what) const {
    if (!o_.events) return;
    std::printf("zentrava-target: event %s\n", what.c_str());
    std::fflush(stdout);
}

std::string Target::hang_up(const std::string& when) {
    const std::string at = monotonic_now();
    line_.hang_up();
    hung_up_ = true;
    reason_ = "hung up " + when + " as asked, at " + at;
    return reason_;
}

bool Target::limit_reached() const {
    if (o_.records >= 0 && static_cast<long>(accepted_) >= o_.records) return true;
    return !line_.sees_the_host() && !wanted_.empty() && image_ == wanted_;
}

const RecordFault* Target::fault_for(size_t record) const {
    const auto it = o_.faults.find(static_cast<long>(record));
    return it == o_.faults.end() ? nullptr : &it->second;
}
