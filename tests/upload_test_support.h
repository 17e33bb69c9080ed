// What the upload's test files share: the scripted target, and the fixture that runs
// one upload against it. One fixture class for all of them, in a named namespace,
// because GoogleTest wants every test of a suite built on the very same class.
#ifndef ZENTRAVA_TESTS_UPLOAD_TEST_SUPPORT_H
#define ZENTRAVA_TESTS_UPLOAD_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "scripted_port.h"
#include "zentrava.h"

namespace upload_test {

inline constexpr std::uint8_t ACK = 0x06, NAK = 0x15, XON = 0x11, XOFF = 0x13;

inline Bytes record(unsigned length, std::uint8_t fill) {
    Bytes r{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    r.insert(r.end(), length, fill);
    return r;
}

inline std::string hex(const std::vector<Bytes>& records) {
    std::string s;
    char pair[3];
    for (const Bytes& r : records) {
        for (std::uint8_t b : r) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            s += pair;
        }
    }
    return s;
}

/// The target's side of the conversation, as a test states it.
struct TargetScript {
    std::vector<Delivery> on_wake = {{100, bytes_of("pyr07")}};
    std::vector<Delivery> on_download = {{10, bytes_of("F")}};
    /// Answer to each record transmission in turn; past the end, ACK after 1 ms.
    std::vector<std::vector<Delivery>> answers;
};

/// Follows the host's stream ('x', then "@#", then records) and answers from a script.
class Target {
  public:
    explicit Target(const TargetScript& script) : script_(script) {}

    void receive(const Bytes& batch) {
        for (std::uint8_t b : batch) {
            if (phase_ == 0 && b == 'x') {
                phase_ = 1;
                answer(script_.on_wake);
            } else if (phase_ == 1 && b == '#') {
                phase_ = 2;
                answer(script_.on_download);
            } else if (phase_ == 2) {
                pending_.push_back(b);
                if (pending_.size() >= 2 &&
                    pending_.size() == 2u + (pending_[0] << 8 | pending_[1])) {
                    records.push_back(pending_);
                    pending_.clear();
                    const size_t n = records.size() - 1;
                    answer(n < script_.answers.size() ? script_.answers[n]
                                                      : std::vector<Delivery>{{1, {ACK}}});
                }
            }
        }
    }

    std::vector<Bytes> records;  ///< every record transmission, in order

  private:
    void answer(const std::vector<Delivery>& deliveries) {
        for (const Delivery& d : deliveries) ScriptedLine::get().send(d.delay_ms, d.bytes);
    }

    const TargetScript& script_;
    int phase_ = 0;
    Bytes pending_;
};

struct Outcome {
    std::string out;    ///< what the upload printed
    std::string error;  ///< the failure's message; empty on success
    std::vector<Bytes> records;
    long elapsed_ms;
};

/// Runs one upload of `firmware` (hex text) against the scripted target.
class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zentrava-fw-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        file_ = name;
    }
    void TearDown() override {
        std::remove(file_.c_str());
        quit = false;
    }

    Outcome run(const std::string& firmware, const TargetScript& script, int timeout = 30,
                long quit_at_ms = -1, long quit_after_reads = -1, long hang_up_at_ms = -1,
                long stall_at_ms = -1, long stall_ms = 0) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << firmware;
        ScriptedLine& line = ScriptedLine::get();
        line.reset();
        quit = false;
        Target target(script);
        line.target = [&](const Bytes& b) { target.receive(b); };
        line.quit_at_ms = quit_at_ms;
        line.quit_after_reads = quit_after_reads;
        line.hang_up_at_ms = hang_up_at_ms;
        line.stall_at_ms = stall_at_ms;
        line.stall_ms = stall_ms;
        const UploadOutput u = upload_captured(file_.c_str(), 115200, timeout);
        Outcome o;
        o.out = u.out;
        o.error = u.error;
        o.records = target.records;
        o.elapsed_ms = line.now_ms;
        // Every way out leaves the port closed.
        EXPECT_FALSE(line.is_open);
        EXPECT_EQ(line.opens, line.closes);
        line.target = nullptr;
        return o;
    }

    std::string file_;
};

inline const std::string kOpened = "Serial device /dev/ttySCRIPT opened...\n";
inline const std::string kSyncing = "Syncing with the Brontevalk device...\n";
inline const std::string kDone = "Transferring... 100% done.\nTarget updated successfully.\n";

inline std::string progress(std::initializer_list<int> percents) {
    std::string s;
    for (int p : percents) s += "Transferring... " + std::to_string(p) + "% done.\n";
    return s;
}

}  // namespace upload_test

#endif
