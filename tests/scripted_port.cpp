// The port's device work over ScriptedLine, with the same results as the real port:
// queues of 4096 bytes, bytes on the wire as they are written, reads that never wait,
// waits that end at the first arrival or the time-out, a purge that drops whatever has
// arrived by now, and a dead line's failures. The rules above it (serport.cpp) are the
// real ones.
#include "scripted_port.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>

#include "serport.h"
#include "serport_os.h"
#include "zentrava.h"

struct SerPort_OS {};

ScriptedLine& ScriptedLine::get() {
    static ScriptedLine line;
    return line;
}

void ScriptedLine::reset() {
    *this = ScriptedLine();
}

void ScriptedLine::send(long delay_ms, const Bytes& bytes) {
    scheduled.emplace(now_ms + delay_ms, bytes);
}

void ScriptedLine::advance_to(long t) {
    if (quit_at_ms >= 0 && quit_at_ms <= t) quit = true;
    while (!scheduled.empty() && scheduled.begin()->first <= t) {
        now_ms = std::max(now_ms, scheduled.begin()->first);
        const Bytes b = scheduled.begin()->second;
        scheduled.erase(scheduled.begin());
        // What cannot fit the receive queue is lost, as with a real device's overflow.
        const size_t room = SERPORT_QUEUE_SIZE - 1 - rx.size();
        rx.insert(rx.end(), b.begin(), b.begin() + std::min(room, b.size()));
    }
    now_ms = std::max(now_ms, t);
}

namespace {
ScriptedLine& line() {
    return ScriptedLine::get();
}
}  // namespace

std::string capture_stdout(const std::function<void()>& body) {
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    body();
    std::cout.rdbuf(old);
    return out.str();
}

UploadOutput upload_captured(const char* file, int bitrate, int timeout) {
    UploadOutput result;
    result.out = capture_stdout([&] {
        try {
            upload_firmware(file, "/dev/ttySCRIPT", bitrate, timeout);
        } catch (const std::exception& e) {
            result.error = e.what();
        }
    });
    return result;
}

void SerPort_OS_Release::operator()(SerPort_OS* os) const {
    line().calls.push_back("Close");
    ++line().closes;
    line().is_open = false;
    delete os;
}

int serport_os_check(const char*) {
    line().calls.push_back("Check");
    return line().check_result;
}

int serport_os_open(SerPort_OS_Ptr& os, const char*, int, const char*, int) {
    line().calls.push_back("Open");
    if (line().open_result != 0) return line().open_result;
    os.reset(new SerPort_OS);
    line().is_open = true;
    ++line().opens;
    return 0;
}

unsigned serport_os_write(SerPort_OS&, const std::uint8_t* data, unsigned len) {
    ScriptedLine& l = line();
    const unsigned n = std::min<unsigned>(len, SERPORT_QUEUE_SIZE);
    l.write_sizes.push_back(n);
    l.calls.push_back("Write(" + std::to_string(len) + ")");
    // A dead line takes the bytes into the queue, and nothing more.
    if (l.hung_up()) return n;
    const Bytes batch(data, data + n);
    l.received_by_target.insert(l.received_by_target.end(), batch.begin(), batch.end());
    if (l.target) l.target(batch);
    return n;
}

unsigned serport_os_read(SerPort_OS&, std::uint8_t* buf, unsigned len) {
    ScriptedLine& l = line();
    const unsigned n = std::min<unsigned>(len, l.rx.size());
    std::copy(l.rx.begin(), l.rx.begin() + n, buf);
    l.rx.erase(l.rx.begin(), l.rx.begin() + n);
    l.reads += n;
    if (l.quit_after_reads >= 0 && l.reads >= l.quit_after_reads) quit = true;
    return n;
}

unsigned serport_os_pending(SerPort_OS&) {
    return static_cast<unsigned>(line().rx.size());
}

int serport_os_wait_reads(SerPort_OS&, int timeout_ms) {
    ScriptedLine& l = line();
    l.calls.push_back("WaitForReads(" + std::to_string(timeout_ms) + ")");
    if (l.rx.empty()) {
        long until = l.now_ms + timeout_ms;
        if (!l.scheduled.empty()) until = std::min(until, l.scheduled.begin()->first);
        if (l.hang_up_at_ms >= 0) until = std::min(until, std::max(l.now_ms, l.hang_up_at_ms));
        l.advance_to(until);
    }
    if (l.rx.empty() && l.hung_up()) {
        errno = EIO;
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    return static_cast<int>(l.rx.size());
}

int serport_os_wait_writes(SerPort_OS&) {
    line().calls.push_back("WaitForWrites");
    if (line().hung_up()) {
        errno = EIO;
        return SP_ERR_FLUSHFILEBUFFERS;
    }
    return 0;
}

int serport_os_purge(SerPort_OS&, bool tx, bool rx) {
    ScriptedLine& l = line();
    l.calls.push_back(tx && rx ? "PurgeAll" : tx ? "PurgeWrites" : "PurgeReads");
    if (l.hung_up()) {
        errno = EIO;
        return SP_ERR_PURGECOMM;
    }
    l.advance_to(l.now_ms);  // what is due has arrived, and goes too
    if (rx) l.rx.clear();
    return 0;
}

// The upload does not use line control; these only keep the interface whole.
int serport_os_modem(SerPort_OS&, ModemLine, bool) {
    return 0;
}
int serport_os_flow(SerPort_OS&, int) {
    return 0;
}
int serport_os_break(SerPort_OS&) {
    return 0;
}
int serport_os_line_state(SerPort_OS&) {
    return 0;
}
int serport_os_com_status(SerPort_OS&, SerPort_INFO& info) {
    info = SerPort_INFO{false, false, false, false, false, false, true};
    return 0;
}

void MilliSleep(int ms) {
    if (ms <= 0) return;
    line().calls.push_back("Sleep(" + std::to_string(ms) + ")");
    line().advance_to(line().now_ms + ms);
}

long long MilliTime() {
    ScriptedLine& l = line();
    if (l.stall_at_ms >= 0 && l.now_ms >= l.stall_at_ms) {
        l.stall_at_ms = -1;
        l.advance_to(l.now_ms + l.stall_ms);
    }
    return l.now_ms;
}
