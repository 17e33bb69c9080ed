/*
 * Turns SerPort's negative results into exceptions that carry a finished message. Each SerPort_E
 * method runs the SerPort method of the same name and hands the result, with its own SP_ID_*
 * value, to checked, which returns 0 or more unchanged and throws SerPort_Exception otherwise. The
 * constructor picks up the thread's last system error, finds both ids in the tables below and
 * formats the text. Nothing that could change the system error may come between the failing call
 * and the throw, or the message names the wrong cause.
 */
#include "serport_e.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>

#include <cerrno>
#include <cstdint>
#endif

namespace {

struct MemberName {
    int id;
    const char* name;
};

// These are message texts and need not match the C++ spelling: SetDTR is reported as "SetDtr()".
constexpr MemberName kMembers[] = {
    {SP_ID_CHECK, "Check()"},
    {SP_ID_OPEN, "Open()"},
    {SP_ID_WRITE, "Write()"},
    {SP_ID_READ, "Read()"},
    {SP_ID_WAITFORREADS, "WaitForReads()"},
    {SP_ID_WAITFORWRITES, "WaitForWrites()"},
    {SP_ID_PENDINGREADS, "PendingReads()"},
    {SP_ID_SENDBREAK, "SendBreak()"},
    {SP_ID_PURGEALL, "PurgeAll()"},
    {SP_ID_PURGEREADS, "PurgeReads()"},
    {SP_ID_PURGEWRITES, "PurgeWrites()"},
    {SP_ID_SETFLOWRTSCTS, "SetFlowRtsCts()"},
    {SP_ID_SETFLOWXONXOFF, "SetFlowXonXoff()"},
    {SP_ID_SETFLOWOFF, "SetFlowOff()"},
    {SP_ID_SETDTR, "SetDtr()"},
    {SP_ID_SETRTS, "SetRts()"},
    {SP_ID_CLEARDTR, "ClearDtr()"},
    {SP_ID_CLEARRTS, "ClearRts()"},
    {SP_ID_GETLINESTATE, "GetLineState()"},
    {SP_ID_GETCOMSTATUS, "GetComStatus()"},
};

struct ErrorFormat {
    int id;
    const char* format;  // first %s: member name; second %s (system errors): system text
};

// Formatted with the member name as the one argument, so an entry here must hold exactly one %s.
constexpr ErrorFormat kPlainErrors[] = {
    {SP_ERR_NOT_OPEN, "%s: Device not open"},
    {SP_ERR_ALREADY_OPEN, "%s: Device already open"},
    {SP_ERR_INVALID_ARG, "%s: Invalid argument"},
    {SP_ERR_HW_FLOW, "%s: Hardware control flow enabled"},
};

// Each entry takes two strings, the member name and the system's text, in that order. The WIN32
// call names are printed on every platform, as the table is not conditional.
constexpr ErrorFormat kSystemErrors[] = {
    {SP_ERR_SETUPCOMM, "%s: WIN32 SetupComm() failed: %s"},
    {SP_ERR_CREATEFILE, "%s: WIN32 CreateFile() failed: %s"},
    {SP_ERR_CREATEEVENT, "%s: WIN32 CreateEvent() failed: %s"},
    {SP_ERR_CREATETHREAD, "%s: WIN32 CreateThread() failed: %s"},
    {SP_ERR_GETCOMMSTATE, "%s: WIN32 GetCommState() failed: %s"},
    {SP_ERR_SETCOMMSTATE, "%s: WIN32 SetCommState() failed: %s"},
    {SP_ERR_SETCOMMBREAK, "%s: WIN32 SetCommBreak() failed: %s"},
    {SP_ERR_CLEARCOMMBREAK, "%s: WIN32 ClearCommBreak() failed: %s"},
    {SP_ERR_SETCOMMTIMEOUTS, "%s: WIN32 SetCommTimeouts() failed: %s"},
    {SP_ERR_FLUSHFILEBUFFERS, "%s: WIN32 FlushFileBuffers() failed: %s"},
    {SP_ERR_ESCAPECOMMFUNCTION, "%s: WIN32 EscapeCommFunction() failed: %s"},
    {SP_ERR_GETCOMMMODEMSTATUS, "%s: WIN32 GetCommModemStatus() failed: %s"},
    {SP_ERR_WAITFORSINGLEOBJECT, "%s: WIN32 WaitForSingleObject() failed: %s"},
    {SP_ERR_CLEARCOMMERROR, "%s: WIN32 ClearCommError() failed: %s"},
    {SP_ERR_PURGECOMM, "%s: WIN32 PurgeComm() failed: %s"},
};

// The network port's own failures (serport.h), which no system has a text for.
struct PortError {
    // Compared with the last system error, not with an SP_ERR_* result as in the tables above.
    int id;
    const char* text;
};

constexpr PortError kPortErrors[] = {
    {SP_NET_BAD_NAME,
     "not a network port's name: rfc2217://HOST:PORT or socket://HOST:PORT, HOST a name, "
     "an IPv4 address or an IPv6 address in brackets, PORT 1 to 65535"},
    {SP_NET_CLOSED, "the server closed the connection"},
    {SP_NET_NO_TELNET,
     "the server did not answer RFC 2217's negotiation in time: is it a telnet server with "
     "RFC 2217 (for a raw TCP stream, use socket://)?"},
    {SP_NET_REFUSED_COM_PORT,
     "the server refused RFC 2217's COM-PORT-OPTION: it cannot set the serial line"},
    {SP_NET_REFUSED_BINARY, "the server refused telnet's binary transmission"},
    {SP_NET_WRONG_BITRATE, "the server set another bit rate than the one asked for"},
    {SP_NET_WRONG_FRAME,
     "the server set another frame (data bits, parity, stop bits) than the one asked for"},
    {SP_NET_WRONG_FLOW, "the server did not turn flow control off"},
    {SP_NET_BROKEN, "the server broke the telnet protocol"},
    {SP_NET_NOT_OFFERED,
     "a raw TCP stream (socket://) carries no modem lines, breaks or flow control"},
};

// Linear search for the first entry with this id, null when there is none. It works for any table
// whose entries have an id field, and the pointer stays valid because the tables are static.
template <typename T, size_t N>
const T* find_id(const T (&table)[N], int id) {
    for (const T& entry : table) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// Shared by every call, as the exceptions are only ever built on one thread.
char cbuf[1024];

#ifdef _WIN32

unsigned long last_system_error() {
    return GetLastError();
}

/// The system's text for `code` in `buf`, or null when it has none.
const char* system_text(unsigned long code, char* buf, size_t size) {
    // Without FORMAT_MESSAGE_IGNORE_INSERTS, a system text with a placeholder such as %1 would
    // call for arguments, and none are passed.
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                          0x0400, buf, static_cast<DWORD>(size), nullptr) != 0
               ? buf
               : nullptr;
}

#else

unsigned long last_system_error() {
    return static_cast<unsigned long>(errno);
}

// strerror_r comes in two forms; these pick the text out of either one.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
    // The POSIX form returns a status and writes the text into buf; a nonzero status counts as no
    // text.
    return rc == 0 ? buf : nullptr;
}
// The GNU form returns the text itself, which may lie outside buf, so the returned pointer has to
// be used. Only one overload is called on a given system, hence maybe_unused on both.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
    // The GNU form makes up "Unknown error N" for codes it has no text for.
    return std::strncmp(text, "Unknown error", 13) == 0 ? nullptr : text;
}

/// The system's text for `code` in `buf`, or null when it has none. A resolver's
/// failure is no errno, and has texts of its own.
const char* system_text(unsigned long code, char* buf, size_t size) {
    // Undoes sp_resolver_error. A code of -2 is stored as 0x2001FFFE: the upper half marks it as a
    // resolver's, and the lower half, 0xFFFE, read as a signed 16-bit number, is -2 again.
    if ((code & 0xFFFF0000UL) == static_cast<unsigned long>(SP_NET_RESOLVER_BASE)) {
        return gai_strerror(static_cast<std::int16_t>(code & 0xFFFF));
    }
    // The return type of the system's strerror_r selects the overload, so no platform test is
    // needed.
    return strerror_result(strerror_r(static_cast<int>(code), buf, size), buf);
}

#endif

/// The text of system error `code` in `cbuf`, on one line.
const char* WIN32_strerror(unsigned long code) {
    char text[1024] = "";
    // The port's own codes are looked up first, since the system has no useful text for them.
    const PortError* ours = find_id(kPortErrors, static_cast<int>(code));
    const char* found = ours != nullptr ? ours->text : system_text(code, text, sizeof text);
    // An empty text is treated like a missing one, so the message always ends in some cause.
    if (found != nullptr && found[0] != '\0') {
        std::snprintf(cbuf, sizeof cbuf, "%s", found);
        // Covers the whole buffer, past the terminator too, which does no harm as only line breaks
        // are replaced. Windows texts usually end in CR LF, which becomes two trailing spaces.
        for (char& c : cbuf) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    } else {
        // Code 5 without a text would give "error code 0x00000005 (see windows.h)".
        std::snprintf(cbuf, sizeof cbuf, "error code 0x%08lX (see windows.h)", code);
    }
    cbuf[sizeof cbuf - 1] = '\0';
    return cbuf;
}

}  // namespace

// Formats into fixed buffers, with longer text cut to fit, in keeping with noexcept. An unknown
// member id is reported before the error id is looked at; then the plain errors are tried, then
// the system ones.
SerPort_Exception::SerPort_Exception(int member_id, int error_id) noexcept
    : member(member_id), error(error_id) {
    // Taken before anything else runs, so nothing can replace it.
    const unsigned long system_error = last_system_error();
    const MemberName* m = find_id(kMembers, member_id);
    // "Unknow" is the message's own spelling, printed exactly as it stands.
    if (m == nullptr) {
        std::snprintf(message, sizeof message, "BUG! Unknow member Id (%d)", member_id);
    } else if (const ErrorFormat* plain = find_id(kPlainErrors, error_id)) {
        // The system error is left out here: these failures come from SerPort's own rules, so its
        // value would be unrelated.
        std::snprintf(message, sizeof message, plain->format, m->name);
    } else if (const ErrorFormat* sys = find_id(kSystemErrors, error_id)) {
        // On Linux, a device name that does not exist (ENOENT) can read "Open(): WIN32
        // CreateFile() failed: No such file or directory".
        std::snprintf(message, sizeof message, sys->format, m->name, WIN32_strerror(system_error));
    } else {
        std::snprintf(message, sizeof message, "%s: BUG! Unknow error Id (%d)", m->name, error_id);
    }
    message[sizeof message - 1] = '\0';
}

namespace {

// The result is already computed when this runs, so the exception is built right after the failing
// call. 0 passes through, as from a Read with nothing waiting; -100 throws "Device not open".
int checked(int member_id, int result) {
    if (result < 0) throw SerPort_Exception(member_id, result);
    return result;
}

}  // namespace

int SerPort_E::Check(const char* name) {
    // The SerPort:: qualifier is needed here and in the methods below: without it each would call
    // itself. Verdicts such as SP_CHECK_NOT_FOUND (20) are positive, so they are returned, not
    // thrown, and the caller must compare them.
    return checked(SP_ID_CHECK, SerPort::Check(name));
}
int SerPort_E::Open(const char* name, int bitrate, const char* mode, int queue_kib) {
    // After a throw the object may still hold part of what it opened, until Close or the next
    // Check or Open.
    return checked(SP_ID_OPEN, SerPort::Open(name, bitrate, mode, queue_kib));
}
int SerPort_E::Write(const void* data, unsigned len) {
    // A full transmit queue does not throw: the count comes back smaller than len, and the caller
    // has to send the rest again.
    return checked(SP_ID_WRITE, SerPort::Write(data, len));
}
int SerPort_E::Read(void* buf, unsigned len) {
    return checked(SP_ID_READ, SerPort::Read(buf, len));
}
int SerPort_E::PendingReads() {
    return checked(SP_ID_PENDINGREADS, SerPort::PendingReads());
}
int SerPort_E::WaitForReads(int timeout_ms) {
    // A time-out returns 0 and does not throw, whereas a timeout_ms of 0 or less does.
    return checked(SP_ID_WAITFORREADS, SerPort::WaitForReads(timeout_ms));
}
int SerPort_E::WaitForWrites() {
    return checked(SP_ID_WAITFORWRITES, SerPort::WaitForWrites());
}
int SerPort_E::PurgeReads() {
    return checked(SP_ID_PURGEREADS, SerPort::PurgeReads());
}
int SerPort_E::PurgeWrites() {
    return checked(SP_ID_PURGEWRITES, SerPort::PurgeWrites());
}
int SerPort_E::PurgeAll() {
    return checked(SP_ID_PURGEALL, SerPort::PurgeAll());
}
int SerPort_E::SetRTS() {
    // Throws "SetRts(): Hardware control flow enabled" while RTS/CTS flow control is on.
    return checked(SP_ID_SETRTS, SerPort::SetRTS());
}
int SerPort_E::ClearRTS() {
    return checked(SP_ID_CLEARRTS, SerPort::ClearRTS());
}
int SerPort_E::SetDTR() {
    return checked(SP_ID_SETDTR, SerPort::SetDTR());
}
int SerPort_E::ClearDTR() {
    return checked(SP_ID_CLEARDTR, SerPort::ClearDTR());
}
int SerPort_E::SetFlowOff() {
    return checked(SP_ID_SETFLOWOFF, SerPort::SetFlowOff());
}
int SerPort_E::SetFlowXonXoff() {
    return checked(SP_ID_SETFLOWXONXOFF, SerPort::SetFlowXonXoff());
}
int SerPort_E::SetFlowRtsCts() {
    return checked(SP_ID_SETFLOWRTSCTS, SerPort::SetFlowRtsCts());
}
int SerPort_E::SendBreak() {
    return checked(SP_ID_SENDBREAK, SerPort::SendBreak());
}
int SerPort_E::GetLineState() {
    // The result is a bit set: 5 means LINE_CTS and LINE_DCD.
    return checked(SP_ID_GETLINESTATE, SerPort::GetLineState());
}
int SerPort_E::GetComStatus(SerPort_INFO* info) {
    // Throws only when the query itself fails. Line errors such as a parity error arrive in info
    // without an exception, so the caller must look at any_error.
    return checked(SP_ID_GETCOMSTATUS, SerPort::GetComStatus(info));
}
