// SerPort over the Windows serial communications API. The I/O thread wakes on a
// write or every 5 ms, and the device is read with time-outs that return at once.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "serport.h"
#include "serport_os.h"
#include "serport_ring.h"
#include "serport_win32_map.h"

namespace {

enum { EV_STARTED = 0, EV_TX = 1, EV_RX = 2 };

// How long WaitForWrites lets the device take no byte at all before it gives up.
constexpr DWORD kStallLimitMs = 3000;
// How long a wait that ran out by its clock gives the I/O thread to make one more pass
// over the line: the clock also runs while the process is stopped, the machine
// suspended or the thread not scheduled, and none of that is the target's silence.
constexpr DWORD kLastLookMs = 500;
// Passes of the I/O thread (5 ms each) without a byte moved before it makes sure that
// the line is still there.
constexpr unsigned kQuietPassesBeforeProbe = 20;
// How long Close waits for the I/O thread before it cancels the thread's device call:
// far longer than a chunk's wire time at the lowest bit rate.
constexpr DWORD kStopPromptlyMs = 250;

/// A critical section that exists from construction to destruction.
class Lock {
  public:
    Lock() { InitializeCriticalSection(&cs_); }
    ~Lock() { DeleteCriticalSection(&cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void enter() { EnterCriticalSection(&cs_); }
    void leave() { LeaveCriticalSection(&cs_); }

  private:
    CRITICAL_SECTION cs_;
};

class Guard {
  public:
    explicit Guard(Lock& lock) : lock_(lock) { lock_.enter(); }
    ~Guard() { lock_.leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    Lock& lock_;
};

HANDLE open_device(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string device_path(const char* name) {
    std::string cut(name, strnlen(name, 255));
    const bool bare_com = cut.size() > 3 && _strnicmp(cut.c_str(), "COM", 3) == 0 &&
                          cut.find_first_not_of("0123456789", 3) == std::string::npos;
    return bare_com ? "\\\\.\\" + cut : cut;
}

void configure_dcb(DCB& dcb, const LineDesc& line) {
    dcb.BaudRate = static_cast<DWORD>(line.bitrate);
    dcb.ByteSize = static_cast<BYTE>(line.data_bits);
    dcb.Parity = line.parity == Parity::odd    ? ODDPARITY
                 : line.parity == Parity::even ? EVENPARITY
                                               : NOPARITY;
    dcb.StopBits = line.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw bytes, DTR and RTS raised, no flow control of any kind.
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 0;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.XoffLim = 1024;
}

int line_state_of(DWORD modem_status) {
    return ((modem_status & MS_CTS_ON) ? LINE_CTS : 0) |
           ((modem_status & MS_DSR_ON) ? LINE_DSR : 0) |
           ((modem_status & MS_RLSD_ON) ? LINE_DCD : 0) |
           ((modem_status & MS_RING_ON) ? LINE_RI : 0);
}

SerPort_INFO com_status_of(DWORD errors) {
    return line_errors((errors & CE_BREAK) != 0, (errors & CE_RXPARITY) != 0,
                       (errors & CE_FRAME) != 0, (errors & CE_OVERRUN) != 0,
                       (errors & CE_RXOVER) != 0);
}

/// Holds the system timer at a 1 ms resolution. Since Windows 10 2004 the resolution
/// is the process's own, and MilliSleep asks for it only during its sleeps: without
/// this, the I/O thread's 5 ms wait for input would be a 15.6 ms tick whenever the
/// caller waits in WaitForReads, up to 15 ms more on every record's answer.
class TimerResolution {
  public:
    TimerResolution() = default;
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;
    ~TimerResolution() {
        if (held_) timeEndPeriod(1);
    }
    void hold() { held_ = timeBeginPeriod(1) == TIMERR_NOERROR; }

  private:
    bool held_ = false;
};

struct SerPort_OS {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB dcb{};
    DCB saved_dcb{};
    bool dcb_saved = false;
    HANDLE events[3] = {nullptr, nullptr, nullptr};
    HANDLE io_thread = nullptr;
    Lock tx_lock, rx_lock;
    ByteRing tx, rx;
    std::atomic<bool> stop_thread{false};
    /// Passes the I/O thread has finished over the line.
    std::atomic<unsigned long> passes{0};
    /// A last look asks for the line to be probed in the thread's next pass.
    std::atomic<bool> probe_asked{false};
    /// The system's error of the device call that ended the thread; 0 while it runs, or
    /// when Close ended it.
    std::atomic<DWORD> failure{0};
    unsigned io_chunk = 1;
    TimerResolution timer;  ///< from a successful Open to Close

    /// Stops the thread; false when it did not end in time, and so may still use this.
    bool stop() {
        if (io_thread == nullptr) return true;
        stop_thread = true;
        if (events[EV_TX] != nullptr) SetEvent(events[EV_TX]);
        // It looks at the flag every 5 ms and between device calls. A write has no time
        // limit, though, and on a line that takes no more bytes it never returns: cancel
        // it, as often as it takes to catch the thread inside the call, for up to 5 s.
        // Where the call is no synchronous I/O the system can cancel (Wine's serial
        // writes wait for room in its server), the pending output is dropped, as Close
        // would drop it, and the settings given again, which tells the terminal's
        // writers to look for room.
        DWORD waited = WaitForSingleObject(io_thread, kStopPromptlyMs);
        for (DWORD tries = 0; waited == WAIT_TIMEOUT && tries < 5000 / kStopPromptlyMs; ++tries) {
            if (!CancelSynchronousIo(io_thread)) {
                PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
                SetCommState(handle, &dcb);
            }
            waited = WaitForSingleObject(io_thread, kStopPromptlyMs);
        }
        CloseHandle(io_thread);
        io_thread = nullptr;
        return waited == WAIT_OBJECT_0;
    }
    /// Everything but the thread, which stop() has ended.
    ~SerPort_OS() {
        for (HANDLE& e : events) {
            if (e != nullptr) CloseHandle(e);
        }
        if (handle == INVALID_HANDLE_VALUE) return;
        PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        if (dcb_saved) SetCommState(handle, &saved_dcb);
        CloseHandle(handle);
    }
};

namespace {

/// Notes why a device call failed, for the operations that can no longer succeed, and
/// ends the thread.
bool device_failed(SerPort_OS& os) {
    const DWORD err = GetLastError();
    // A call Close cancelled is no failure of the line.
    if (!os.stop_thread) os.failure = err != 0 ? err : ERROR_GEN_FAILURE;
    return false;
}

/// Sends what is queued, at most a chunk; false when the thread must end.
bool send_some(SerPort_OS& os, std::uint8_t* buf, DWORD& written) {
    unsigned n;
    unsigned generation;
    {
        Guard g(os.tx_lock);
        n = os.tx.peek(buf, os.io_chunk);
        generation = os.tx.generation();
    }
    if (n == 0) return true;
    if (!WriteFile(os.handle, buf, n, &written, nullptr)) return device_failed(os);
    if (os.stop_thread) return false;
    if (written > 0) {
        Guard g(os.tx_lock);
        if (generation == os.tx.generation()) os.tx.drop(written);
    }
    return true;
}

/// Takes what the device has, at most a chunk, while there is room for a whole one.
/// The read and the push happen under the receive lock, as a purge's PurgeComm and
/// clear do, so a purge falls wholly before or wholly after a read: what came before it
/// is dropped, what came after it is kept. The read returns at once (the time-outs Open
/// set), so the lock is held only for a copy.
bool receive_some(SerPort_OS& os, std::uint8_t* buf, DWORD& received) {
    {
        Guard g(os.rx_lock);
        if (os.rx.count() >= SERPORT_QUEUE_SIZE - os.io_chunk) return true;
        if (!ReadFile(os.handle, buf, os.io_chunk, &received, nullptr)) return device_failed(os);
        if (received > 0) os.rx.push(buf, received);
    }
    if (os.stop_thread) return false;
    if (received > 0) SetEvent(os.events[EV_RX]);
    return true;
}

/// A read that returns at once does not always tell a dead line from an idle one (Wine
/// over a hung-up terminal gives no bytes and no error), so after a quiet spell the
/// thread asks for the line's settings, which a line that is gone cannot give. Its own
/// DCB: the port's working one belongs to the caller.
bool line_alive(SerPort_OS& os) {
    DCB probe{};
    probe.DCBlength = sizeof probe;
    return GetCommState(os.handle, &probe) || device_failed(os);
}

void txrx_thread_run(SerPort_OS& os) {
    std::uint8_t buf[SERPORT_CHUNK_MAX];
    SetEvent(os.events[EV_STARTED]);
    unsigned quiet_passes = 0;
    for (;;) {
        const DWORD wait = WaitForSingleObject(os.events[EV_TX], 5);
        ResetEvent(os.events[EV_TX]);
        if (wait == WAIT_FAILED || os.stop_thread) return;
        DWORD written, received;
        bool moved = false;
        do {
            written = received = 0;
            if (!send_some(os, buf, written) || !receive_some(os, buf, received)) return;
            moved |= written > 0 || received > 0;
        } while (written > 0 || received > 0);
        quiet_passes = moved ? 0 : quiet_passes + 1;
        // Before the pass is counted: a last look that waits for it then sees the probe.
        if (os.probe_asked.exchange(false) || quiet_passes >= kQuietPassesBeforeProbe) {
            quiet_passes = 0;
            if (!line_alive(os)) return;
        }
        ++os.passes;
    }
}

DWORD WINAPI txrx_thread_start(LPVOID port) {
    if (port == nullptr) return 0;
    SerPort_OS& os = *static_cast<SerPort_OS*>(port);
    txrx_thread_run(os);
    // A wait for input that can no longer come ends now.
    if (os.failure != 0) SetEvent(os.events[EV_RX]);
    return 0;
}

/// Wakes the thread and gives it kLastLookMs to finish a whole pass begun after now, or
/// until `done` holds. The caller does not read the device itself: on a handle opened
/// for synchronous I/O its call would wait behind a write of the thread's that the line
/// does not take.
template <typename Done>
void last_look(SerPort_OS& os, Done done) {
    const unsigned long target = os.passes.load() + 2;  // the next pass starts after now
    // A wait that ran out says "nothing came", which a dead line that reads as empty
    // must not pass for: the pass asks the line too.
    os.probe_asked = true;
    SetEvent(os.events[EV_TX]);
    const ULONGLONG until = GetTickCount64() + kLastLookMs;
    while (!done() && os.passes.load() < target && os.failure == 0 &&
           WaitForSingleObject(os.io_thread, 0) == WAIT_TIMEOUT && GetTickCount64() < until) {
        Sleep(1);
    }
}

/// What has arrived, if anything; else the thread's failure, once it has ended for it.
int received_or_failure(SerPort_OS& os) {
    if (os.rx.count() == 0 && os.failure != 0) {
        SetLastError(os.failure);
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    return static_cast<int>(os.rx.count());
}

}  // namespace

void SerPort_OS_Release::operator()(SerPort_OS* os) const {
    // A thread that has not ended even after its device call was cancelled may still
    // be inside that call with this state: leave it be, handle and line settings too,
    // rather than pull it from under the thread. The process ends soon after.
    if (os->stop()) delete os;
}

int serport_os_check(const char* name) {
    const HANDLE h = open_device(device_path(name));
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND: return SP_CHECK_NOT_FOUND;
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION: return SP_CHECK_ACCESS_DENIED;
            default: return SP_CHECK_ACCESS_ERROR;
        }
    }
    int verdict = SP_CHECK_NOT_TTY;
    if (GetFileType(h) == FILE_TYPE_CHAR ||
        (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() == NO_ERROR)) {
        verdict = SP_CHECK_OK;
    }
    CloseHandle(h);
    return verdict;
}

int serport_os_open(SerPort_OS_Ptr& os, const char* name, int bitrate, const char* mode,
                    int queue_kib) {
    os.reset(new SerPort_OS);
    SerPort_OS& o = *os;
    o.handle = open_device(device_path(name));
    if (o.handle == INVALID_HANDLE_VALUE) return SP_ERR_CREATEFILE;
    const DWORD queue = static_cast<DWORD>(queue_kib) * 1024;
    if (!SetupComm(o.handle, queue, queue)) return SP_ERR_SETUPCOMM;
    PurgeComm(o.handle, PURGE_TXABORT | PURGE_TXCLEAR);
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    if (!SetCommTimeouts(o.handle, &timeouts)) return SP_ERR_SETCOMMTIMEOUTS;
    o.dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(o.handle, &o.dcb)) return SP_ERR_GETCOMMSTATE;
    o.saved_dcb = o.dcb;
    o.dcb_saved = true;

    const std::optional<LineDesc> line = describe_line(bitrate, mode);
    if (!line) return SP_ERR_INVALID_ARG;
    configure_dcb(o.dcb, *line);
    o.io_chunk = line->io_chunk;
    if (!SetCommState(o.handle, &o.dcb)) return SP_ERR_SETCOMMSTATE;
    PurgeComm(o.handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);

    for (HANDLE& e : o.events) {
        e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (e == nullptr) return SP_ERR_CREATEEVENT;
    }
    o.io_thread = CreateThread(nullptr, 0, txrx_thread_start, &o, 0, nullptr);
    if (o.io_thread == nullptr) return SP_ERR_CREATETHREAD;
    const DWORD started = WaitForSingleObject(o.events[EV_STARTED], 2000);
    if (started == WAIT_FAILED) return SP_ERR_WAITFORSINGLEOBJECT;  // its own error stands
    if (started != WAIT_OBJECT_0) {
        // A wait that timed out sets no error of its own; what is left is an earlier
        // call's, and could read "The operation completed successfully."
        SetLastError(ERROR_TIMEOUT);
        return SP_ERR_WAITFORSINGLEOBJECT;
    }
    ResetEvent(o.events[EV_STARTED]);
    o.timer.hold();
    return 0;
}

unsigned serport_os_write(SerPort_OS& os, const std::uint8_t* data, unsigned len) {
    unsigned n;
    {
        Guard g(os.tx_lock);
        n = os.tx.push(data, len);
    }
    SetEvent(os.events[EV_TX]);
    return n;
}

unsigned serport_os_read(SerPort_OS& os, std::uint8_t* buf, unsigned len) {
    Guard g(os.rx_lock);
    return os.rx.pop(buf, len);
}

unsigned serport_os_pending(SerPort_OS& os) {
    return os.rx.count();
}

int serport_os_wait_reads(SerPort_OS& os, int timeout_ms) {
    // Reset before looking, so that a byte arriving in between still ends the wait; the
    // thread also sets the event when it ends for a failure.
    ResetEvent(os.events[EV_RX]);
    const int now = received_or_failure(os);
    if (now != 0) return now;
    const DWORD waited = WaitForSingleObject(os.events[EV_RX], static_cast<DWORD>(timeout_ms));
    if (waited == WAIT_FAILED) return SP_ERR_WAITFORSINGLEOBJECT;
    // The time is up by our clock: one more pass over the line before it is silence.
    if (waited == WAIT_TIMEOUT) last_look(os, [&os] { return os.rx.count() > 0; });
    ResetEvent(os.events[EV_RX]);
    return received_or_failure(os);
}

int serport_os_wait_writes(SerPort_OS& os) {
    // The queue drains while the thread runs and the device takes bytes; a thread that
    // has ended, or a device that takes nothing for kStallLimitMs, ends the wait.
    unsigned last = os.tx.count();
    DWORD progress_at = GetTickCount();
    while (os.tx.count() > 0) {
        if (WaitForSingleObject(os.io_thread, 0) == WAIT_OBJECT_0) {
            // The thread's own reason (an adapter unplugged), not a made-up one.
            SetLastError(os.failure != 0 ? os.failure.load() : ERROR_OPERATION_ABORTED);
            return SP_ERR_FLUSHFILEBUFFERS;
        }
        if (os.tx.count() != last) {
            last = os.tx.count();
            progress_at = GetTickCount();
        } else if (GetTickCount() - progress_at > kStallLimitMs) {
            // Stuck by our clock; the thread gets one more pass before it is called so.
            last_look(os, [&os, last] { return os.tx.count() != last; });
            if (os.tx.count() != last) continue;
            SetLastError(ERROR_TIMEOUT);
            return SP_ERR_FLUSHFILEBUFFERS;
        }
        MilliSleep(1);
    }
    return FlushFileBuffers(os.handle) ? 0 : SP_ERR_FLUSHFILEBUFFERS;
}

int serport_os_purge(SerPort_OS& os, bool tx, bool rx) {
    if (tx) {
        Guard g(os.tx_lock);
        os.tx.clear();
    }
    const DWORD flags =
        (tx ? PURGE_TXABORT | PURGE_TXCLEAR : 0) | (rx ? PURGE_RXABORT | PURGE_RXCLEAR : 0);
    if (!rx) return PurgeComm(os.handle, flags) ? 0 : SP_ERR_PURGECOMM;
    // Under the receive lock: no read of the thread's falls between the purge and the
    // clear, where it would be lost with what came before the purge.
    Guard g(os.rx_lock);
    if (!PurgeComm(os.handle, flags)) return SP_ERR_PURGECOMM;
    os.rx.clear();
    return 0;
}

int serport_os_modem(SerPort_OS& os, ModemLine line, bool on) {
    const DWORD function = line == ModemLine::rts ? (on ? SETRTS : CLRRTS) : (on ? SETDTR : CLRDTR);
    return EscapeCommFunction(os.handle, function) ? 0 : SP_ERR_ESCAPECOMMFUNCTION;
}

int serport_os_flow(SerPort_OS& os, int mode) {
    os.dcb.fOutxCtsFlow = mode == FLOW_RTSCTS;
    os.dcb.fOutX = mode == FLOW_XONXOFF;
    os.dcb.fInX = mode == FLOW_XONXOFF;
    os.dcb.fRtsControl = mode == FLOW_RTSCTS ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return SetCommState(os.handle, &os.dcb) ? 0 : SP_ERR_SETCOMMSTATE;
}

int serport_os_break(SerPort_OS& os) {
    if (!SetCommBreak(os.handle)) return SP_ERR_SETCOMMBREAK;
    Sleep(250);
    return ClearCommBreak(os.handle) ? 0 : SP_ERR_CLEARCOMMBREAK;
}

int serport_os_line_state(SerPort_OS& os) {
    DWORD status = 0;
    if (!GetCommModemStatus(os.handle, &status)) return SP_ERR_GETCOMMMODEMSTATUS;
    return line_state_of(status);
}

int serport_os_com_status(SerPort_OS& os, SerPort_INFO& info) {
    DWORD errors = 0;
    if (!ClearCommError(os.handle, &errors, nullptr)) return SP_ERR_CLEARCOMMERROR;
    info = com_status_of(errors);
    return 0;
}

void MilliSleep(int ms) {
    if (ms <= 0) return;
    timeBeginPeriod(1);
    SleepEx(static_cast<DWORD>(ms), FALSE);
    timeEndPeriod(1);
}

long long MilliTime() {
    return static_cast<long long>(GetTickCount64());
}
