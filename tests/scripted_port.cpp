// SerPort over ScriptedLine, with the same results as the real port: queues of 4096
// bytes, reads that never wait, waits that end at the first arrival or the time-out.
#include "scripted_port.h"

#include <algorithm>
#include <string>

#include "serport.h"
#include "zentrava.h"

struct SerPort_OS {};

ScriptedLine& ScriptedLine::get() {
    static ScriptedLine line;
    return line;
}

void ScriptedLine::reset() { *this = ScriptedLine(); }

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

void ScriptedLine::flush() {
    if (tx.empty()) return;
    const Bytes batch = tx;
    tx.clear();
    received_by_target.insert(received_by_target.end(), batch.begin(), batch.end());
    if (target) target(batch);
}

namespace {
ScriptedLine& line() { return ScriptedLine::get(); }
}  // namespace

SerPort::SerPort() { init(); }
SerPort::~SerPort() { Close(); }

void SerPort::init() {
    is_open = false;
    flow_mode = FLOW_OFF;
}

int SerPort::Check(const char*) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    line().calls.push_back("Check");
    return line().check_result;
}

int SerPort::Open(const char*, int, const char*, int) {
    if (is_open) return SP_ERR_ALREADY_OPEN;
    line().calls.push_back("Open");
    if (line().open_result != 0) return line().open_result;
    is_open = line().is_open = true;
    ++line().opens;
    return 0;
}

void SerPort::Close() {
    if (!is_open) return;
    line().calls.push_back("Close");
    ++line().closes;
    line().tx.clear();
    is_open = line().is_open = false;
    init();
}

int SerPort::Write(const void* data, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (data == nullptr) return SP_ERR_INVALID_ARG;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const unsigned n = std::min<unsigned>(len, SERPORT_QUEUE_SIZE - line().tx.size());
    line().tx.insert(line().tx.end(), p, p + n);
    line().write_sizes.push_back(n);
    line().calls.push_back("Write(" + std::to_string(len) + ")");
    return static_cast<int>(n);
}

int SerPort::Read(void* buf, unsigned len) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (buf == nullptr) return SP_ERR_INVALID_ARG;
    ScriptedLine& l = line();
    const unsigned n = std::min<unsigned>(len, l.rx.size());
    std::copy(l.rx.begin(), l.rx.begin() + n, static_cast<std::uint8_t*>(buf));
    l.rx.erase(l.rx.begin(), l.rx.begin() + n);
    l.reads += n;
    if (l.quit_after_reads >= 0 && l.reads >= l.quit_after_reads) quit = true;
    return static_cast<int>(n);
}

int SerPort::PendingReads() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    return static_cast<int>(line().rx.size());
}

int SerPort::WaitForReads(int timeout_ms) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (timeout_ms <= 0) return SP_ERR_INVALID_ARG;
    ScriptedLine& l = line();
    l.calls.push_back("WaitForReads(" + std::to_string(timeout_ms) + ")");
    if (!l.rx.empty()) return static_cast<int>(l.rx.size());
    const long limit = l.now_ms + timeout_ms;
    const bool arrives = !l.scheduled.empty() && l.scheduled.begin()->first <= limit;
    l.advance_to(arrives ? l.scheduled.begin()->first : limit);
    return static_cast<int>(l.rx.size());
}

int SerPort::WaitForWrites() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    line().calls.push_back("WaitForWrites");
    line().flush();
    return 0;
}

int SerPort::PurgeReads() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    line().calls.push_back("PurgeReads");
    line().rx.clear();
    return 0;
}

int SerPort::PurgeWrites() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    line().calls.push_back("PurgeWrites");
    line().tx.clear();
    return 0;
}

int SerPort::PurgeAll() {
    if (!is_open) return SP_ERR_NOT_OPEN;
    line().calls.push_back("PurgeAll");
    line().tx.clear();
    line().rx.clear();
    return 0;
}

// The upload does not use line control; these only keep the interface whole.
int SerPort::SetRTS() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::ClearRTS() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::SetDTR() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::ClearDTR() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::SetFlowOff() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::SetFlowXonXoff() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::SetFlowRtsCts() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::SendBreak() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::GetLineState() { return is_open ? 0 : SP_ERR_NOT_OPEN; }
int SerPort::GetComStatus(SerPort_INFO* info) {
    if (!is_open) return SP_ERR_NOT_OPEN;
    if (info == nullptr) return SP_ERR_INVALID_ARG;
    *info = SerPort_INFO{false, false, false, false, false, false, true};
    return 0;
}

void MilliSleep(int ms) {
    if (ms <= 0) return;
    line().calls.push_back("Sleep(" + std::to_string(ms) + ")");
    line().advance_to(line().now_ms + ms);
}
