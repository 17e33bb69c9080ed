// SerPort: a serial port with two 4096-byte queues and an I/O thread of its own.
//
// Error model, for every operation below: a result of 0 or more is success (a count,
// a verdict or a bit set); a negative result is one of the SP_ERR_* ids and nothing
// is thrown. When the failure came from the operating system, the thread's last
// system error (errno, or GetLastError on Windows) is left exactly as the failing
// call set it, so that SerPort_Exception (serport_e.h) can take its text right away.
//
// Behind this header stand a local device, with one implementation per platform
// (serport_posix.cpp, serport_win32.cpp, chosen when the program is built), and a
// serial server on the network (serport_net.cpp), chosen by the name given to Open:
// `rfc2217://HOST:PORT` or `socket://HOST:PORT`. The seam between them is
// SerPort_Impl (serport_impl.h), which only the implementations see.
#ifndef ZENTRAVA_SERPORT_H
#define ZENTRAVA_SERPORT_H

#include <memory>

enum {
    SP_ERR_NOT_OPEN = -100,
    SP_ERR_ALREADY_OPEN = -105,
    SP_ERR_INVALID_ARG = -110,
    SP_ERR_HW_FLOW = -115,
    SP_ERR_SETUPCOMM = -200,
    SP_ERR_CREATEFILE = -205,
    SP_ERR_CREATEEVENT = -210,
    SP_ERR_CREATETHREAD = -215,
    SP_ERR_GETCOMMSTATE = -220,
    SP_ERR_SETCOMMSTATE = -225,
    SP_ERR_SETCOMMBREAK = -230,
    SP_ERR_CLEARCOMMBREAK = -235,
    SP_ERR_SETCOMMTIMEOUTS = -240,
    SP_ERR_FLUSHFILEBUFFERS = -245,
    SP_ERR_ESCAPECOMMFUNCTION = -250,
    SP_ERR_GETCOMMMODEMSTATUS = -255,
    SP_ERR_WAITFORSINGLEOBJECT = -260,
    SP_ERR_CLEARCOMMERROR = -265,
    SP_ERR_PURGECOMM = -270,
};

/// Verdicts of SerPort::Check.
enum {
    SP_CHECK_OK = 0,
    SP_CHECK_NOT_TTY = 10,
    SP_CHECK_NOT_FOUND = 20,
    SP_CHECK_ACCESS_DENIED = 30,
    SP_CHECK_ACCESS_ERROR = 40,
};

enum { FLOW_OFF = 0, FLOW_RTSCTS = 1, FLOW_XONXOFF = 2 };

/// Bits of SerPort::GetLineState.
enum { LINE_CTS = 1, LINE_DSR = 2, LINE_DCD = 4, LINE_RI = 8 };

/// Line error flags gathered since the previous GetComStatus.
struct SerPort_INFO {
    bool brk;
    bool parity;
    bool framing;
    bool overrun;
    bool rx_overflow;
    bool any_error;  ///< any of the five above
    bool valid;      ///< the record was filled
};

/// Size of each of the two queues between the caller and the device.
constexpr unsigned SERPORT_QUEUE_SIZE = 4096;

/// Failures of a network port that no system call reports. They are left as the
/// thread's last system error, as a system's own are, in a range no system uses (on
/// Windows, the codes with bit 29 set are the applications'); SerPort_Exception has
/// their texts.
enum : int {
    SP_NET_BAD_NAME = 0x20000001,
    SP_NET_CLOSED = 0x20000002,
    SP_NET_NO_TELNET = 0x20000003,
    SP_NET_REFUSED_COM_PORT = 0x20000004,
    SP_NET_REFUSED_BINARY = 0x20000005,
    SP_NET_WRONG_BITRATE = 0x20000006,
    SP_NET_WRONG_FRAME = 0x20000007,
    SP_NET_WRONG_FLOW = 0x20000008,
    SP_NET_BROKEN = 0x20000009,
    SP_NET_NOT_OFFERED = 0x2000000A,
};
/// A resolver's failure on POSIX (getaddrinfo's EAI_* code, which is no errno) as a
/// last system error; Windows's resolver sets its own.
constexpr int SP_NET_RESOLVER_BASE = 0x20010000;
constexpr int sp_resolver_error(int eai) {
    return SP_NET_RESOLVER_BASE | (eai & 0xFFFF);
}

class SerPort_Impl;

class SerPort {
  public:
    SerPort();
    /// Runs Close().
    virtual ~SerPort();
    SerPort(const SerPort&) = delete;
    SerPort& operator=(const SerPort&) = delete;

    /// Probes whether `name` is a serial device this program could open. Keeps nothing
    /// open. Returns SP_CHECK_OK, SP_CHECK_NOT_TTY (exists, but is no terminal),
    /// SP_CHECK_NOT_FOUND, SP_CHECK_ACCESS_DENIED (no permission, or in use by another
    /// program), SP_CHECK_ACCESS_ERROR; or SP_ERR_ALREADY_OPEN / SP_ERR_INVALID_ARG.
    /// Names are cut at 255 characters. A network port's name is not probed:
    /// SP_CHECK_OK, and Open says what is wrong with it, if anything.
    int Check(const char* name);

    /// Opens `name` for exclusive use, sets the line to `bitrate` (110 ... 460800 from
    /// the usual list) and `mode` ("8N1": data bits 6-8, parity N/O/E, stop bits 1-2),
    /// raw, DTR and RTS raised, no flow control, and starts the I/O thread.
    /// `queue_kib` (4..1024) is the driver queue size where the platform has one.
    /// A network port connects (within 10 s), and for RFC 2217 sets the server's line
    /// to the same (within 10 s more), checking each of its answers.
    /// After a failure the object holds what it had got so far until Close().
    int Open(const char* name, int bitrate, const char* mode, int queue_kib);

    /// Stops the I/O thread, discards unsent output, gives the device back the line
    /// settings it had before Open, releases it. Never fails, never hangs; may be
    /// called any number of times.
    void Close();

    bool isOpen() const { return is_open; }

    /// Queues up to `len` bytes for sending and wakes the I/O thread. Returns the
    /// number queued: less than `len` when the transmit queue fills up. Never waits.
    int Write(const void* data, unsigned len);
    /// Takes up to `len` received bytes; 0 when none are waiting. Never waits.
    int Read(void* buf, unsigned len);
    /// Number of received bytes waiting.
    int PendingReads();
    /// Waits up to `timeout_ms` (> 0) for received bytes; returns how many wait
    /// (0 after a time-out).
    int WaitForReads(int timeout_ms);
    /// Waits until the transmit queue is empty and the driver has sent what it holds.
    /// Bounded: SP_ERR_FLUSHFILEBUFFERS when the device stops taking bytes.
    int WaitForWrites();
    int PurgeReads();
    int PurgeWrites();
    int PurgeAll();

    int SetRTS();
    int ClearRTS();
    int SetDTR();
    int ClearDTR();
    int SetFlowOff();
    int SetFlowXonXoff();
    int SetFlowRtsCts();
    /// Holds the line in break for 250 ms.
    int SendBreak();
    /// LINE_* bits of the modem status lines.
    int GetLineState();
    /// Fills `info` with the line errors seen since the previous call.
    int GetComStatus(SerPort_INFO* info);

  private:
    void init();
    int set_flow(int mode);

    bool is_open;
    int flow_mode;
    /// The device or the connection, the queues and the thread; null when closed.
    std::unique_ptr<SerPort_Impl> port;
};

/// Sleeps at least `ms` milliseconds (not at all for 0 or less); signals do not cut it
/// short. With MilliTime, the seam where the upload tests' scripted line puts its
/// virtual clock in place of real time.
void MilliSleep(int ms);

/// Milliseconds on a clock that never goes back, for deadlines.
long long MilliTime();

#endif
