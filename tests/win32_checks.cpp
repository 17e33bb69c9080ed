// Checks of the Windows port that need no device, built with mingw-w64 and run under
// Wine by the Wine suite: what Wine cannot show on a pseudo-terminal (the exact DCB
// the port asks for, the modem status and error flags as the port reports them), and
// the Windows error texts. Which lines are offered at all is the shared port code's,
// checked on every platform by the unit tests. GoogleTest is not available for the
// cross build, hence the plain checks.
//
// Given a mode and a COM name, it checks the port instead over a line the Wine suite
// kills: a pseudo-terminal whose far end nobody reads, closed a second after this
// program prints "ready", or, given a file too, closed when it likes and the file made
// after (see line_that_dies).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "serport.h"
#include "serport_e.h"
#include "serport_win32_map.h"

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
    ok ? ++passed : ++failed;
    if (!ok) std::printf("FAILED: %s\n", what.c_str());
}

void dcb_for_the_upload() {
    DCB dcb{};
    dcb.fOutxCtsFlow = 1;  // whatever the driver had must not survive
    dcb.fOutX = dcb.fInX = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    dcb.fNull = 1;
    dcb.EofChar = 0x1A;  // not named: kept
    configure_dcb(dcb, *describe_line(115200, "8N1"));
    check(dcb.BaudRate == 115200 && dcb.ByteSize == 8 && dcb.Parity == NOPARITY &&
              dcb.StopBits == ONESTOPBIT,
          "rate and mode");
    check(dcb.fBinary == 1 && dcb.fParity == 1 && dcb.fOutxCtsFlow == 0 && dcb.fOutxDsrFlow == 0 &&
              dcb.fDsrSensitivity == 0 && dcb.fTXContinueOnXoff == 0 && dcb.fOutX == 0 &&
              dcb.fInX == 0 && dcb.fErrorChar == 0 && dcb.fNull == 0 && dcb.fAbortOnError == 0,
          "control flags: raw, no flow control");
    check(dcb.fDtrControl == DTR_CONTROL_ENABLE && dcb.fRtsControl == RTS_CONTROL_ENABLE,
          "DTR and RTS raised");
    check(dcb.XonChar == 0x11 && dcb.XoffChar == 0x13 && dcb.XonLim == 2048 && dcb.XoffLim == 1024,
          "XON/XOFF characters and limits");
    check(dcb.EofChar == 0x1A, "fields not named keep their value");
}

void modes_in_the_dcb() {
    const struct {
        int rate;
        const char* mode;
        BYTE size, parity, stop;
    } cases[] = {
        {110, "7e2", 7, EVENPARITY, TWOSTOPBITS},
        {460800, "6O1", 6, ODDPARITY, ONESTOPBIT},
        {9600, "8n1", 8, NOPARITY, ONESTOPBIT},
    };
    for (const auto& c : cases) {
        DCB dcb{};
        configure_dcb(dcb, *describe_line(c.rate, c.mode));
        check(dcb.BaudRate == static_cast<DWORD>(c.rate) && dcb.ByteSize == c.size &&
                  dcb.Parity == c.parity && dcb.StopBits == c.stop,
              std::to_string(c.rate) + " " + c.mode);
    }
}

void status_as_reported() {
    const struct {
        DWORD modem;
        int lines;
    } modem[] = {
        {0, 0},
        {MS_CTS_ON | MS_DSR_ON, LINE_CTS | LINE_DSR},
        {MS_RLSD_ON, LINE_DCD},
        {MS_RING_ON, LINE_RI},
        {MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI},
    };
    for (const auto& c : modem) {
        check(line_state_of(c.modem) == c.lines, "modem status " + std::to_string(c.modem));
    }
    const struct {
        DWORD errors;
        SerPort_INFO info;  // brk, parity, framing, overrun, rx_overflow, any, valid
    } errors[] = {
        {0, {false, false, false, false, false, false, true}},
        {CE_BREAK, {true, false, false, false, false, true, true}},
        {CE_RXPARITY, {false, true, false, false, false, true, true}},
        {CE_FRAME, {false, false, true, false, false, true, true}},
        {CE_OVERRUN, {false, false, false, true, false, true, true}},
        {CE_RXOVER, {false, false, false, false, true, true, true}},
        {CE_TXFULL, {false, false, false, false, false, false, true}},
    };
    for (const auto& c : errors) {
        const SerPort_INFO got = com_status_of(c.errors);
        check(std::memcmp(&got, &c.info, sizeof got) == 0, "errors " + std::to_string(c.errors));
    }
}

void device_names() {
    const struct {
        const char* given;
        const char* opened;
    } cases[] = {
        {"COM3", "\\\\.\\COM3"}, {"com12", "\\\\.\\com12"}, {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"COM", "COM"},          {"COM3x", "COM3x"},        {"C:\\file.txt", "C:\\file.txt"},
    };
    for (const auto& c : cases) check(device_path(c.given) == c.opened, c.given);
    const std::string longest(300, 'a');
    check(device_path(longest.c_str()).size() == 255, "names cut at 255 characters");
}

void windows_error_texts() {
    SetLastError(ERROR_FILE_NOT_FOUND);
    const SerPort_Exception e(SP_ID_OPEN, SP_ERR_CREATEFILE);
    const std::string text = e.what();
    const std::string head = "Open(): WIN32 CreateFile() failed: ";
    check(text.compare(0, head.size(), head) == 0 && text.size() > head.size(),
          "system text: " + text);
    check(text.find_first_of("\r\n") == std::string::npos, "no line break in: " + text);

    char probe[256];
    const bool has_text =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xABCD,
                       0x0400, probe, sizeof probe, nullptr) != 0;
    SetLastError(0xABCD);
    const SerPort_Exception unknown(SP_ID_PURGEALL, SP_ERR_PURGECOMM);
    if (!has_text) {
        check(
            std::strcmp(
                unknown.what(),
                "PurgeAll(): WIN32 PurgeComm() failed: error code 0x0000ABCD (see windows.h)") == 0,
            std::string("fallback text: ") + unknown.what());
    }
}

void closed_port() {
    SerPort port;
    std::uint8_t b = 0;
    check(port.Write(&b, 1) == SP_ERR_NOT_OPEN && port.Read(&b, 1) == SP_ERR_NOT_OPEN &&
              port.WaitForReads(10) == SP_ERR_NOT_OPEN && port.WaitForWrites() == SP_ERR_NOT_OPEN &&
              port.GetLineState() == SP_ERR_NOT_OPEN,
          "a closed port refuses");
    check(port.Open("COM1", 9600, "8N", 32) == SP_ERR_INVALID_ARG, "mode of two characters");
    check(port.Open("COM1", 9600, "8N1", 3) == SP_ERR_INVALID_ARG, "queue of 3 KiB");
    check(port.Check(nullptr) == SP_ERR_INVALID_ARG, "Check without a name");
    check(port.Check("\\\\.\\COM199") == SP_CHECK_NOT_FOUND, "a COM port that is not there");
}

/// The system's code of a port failure as the caller sees it, and its text.
struct Failure {
    DWORD code;
    std::string text;
};

Failure failure_after(int member_id, int result) {
    const DWORD code = GetLastError();
    const SerPort_Exception e(member_id, result);
    return {code, e.what()};
}

// The wait for input is 10 s; the line dies a second into it, and the I/O thread sees
// that within a pass or a probe of the line (100 ms). An I/O thread that ends without
// waking the wait would leave it to its full 10 s; what lies between is room for a
// loaded machine.
constexpr int kInputWaitMs = 10000;
constexpr ULONGLONG kReportedWithinMs = 6000;

/// Waits for input while the line dies: the wait ends long before its time, with the
/// I/O thread's own reason.
Failure wait_for_input_as_the_line_dies(SerPort& port) {
    std::printf("ready\n");
    std::fflush(stdout);
    const ULONGLONG start = GetTickCount64();
    const int got = port.WaitForReads(kInputWaitMs);
    const Failure f = failure_after(SP_ID_WAITFORREADS, got);
    const ULONGLONG took = GetTickCount64() - start;
    std::printf("WaitForReads: %d after %llu ms: %s\n", got, took, f.text.c_str());
    check(got == SP_ERR_WAITFORSINGLEOBJECT, "the wait for input reports the dead line");
    check(took < kReportedWithinMs, "... as the thread ends, not when its time is up");
    check(f.code != 0 && f.code != ERROR_OPERATION_ABORTED, "... with the thread's reason");
    return f;
}

/// Fills the terminal, which nobody reads, and then the transmit queue, until no byte
/// has gone for `quiet_ms`; false if the line never stalled.
bool fill_until_stalled(SerPort& port, ULONGLONG quiet_ms) {
    std::uint8_t block[1024];
    std::memset(block, 'U', sizeof block);
    unsigned long queued = 0;
    ULONGLONG moved_at = GetTickCount64();
    while (GetTickCount64() - moved_at < quiet_ms) {
        // A terminal holds some 64 KiB; a line that takes ten times that never stalls.
        if (queued > 640 * 1024) return false;
        const int n = port.Write(block, sizeof block);
        if (n > 0) {
            queued += static_cast<unsigned long>(n);
            moved_at = GetTickCount64();
        } else {
            Sleep(10);
        }
    }
    std::printf("stalled after %lu bytes\n", queued);
    return true;
}

/// A wait for input that runs out just after the line died, before the I/O thread's own
/// look at the line after a quiet spell (100 ms): its last look must ask the line
/// itself, since a read over a dead line may give no bytes and no error (Wine over a
/// hung-up terminal). The line is dead once the file `go` is there.
void wait_that_runs_out_on_a_dead_line(SerPort& port, const char* go) {
    std::printf("ready\n");
    std::fflush(stdout);
    while (GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES) Sleep(1);
    const int got = port.WaitForReads(1);
    const Failure f = failure_after(SP_ID_WAITFORREADS, got);
    std::printf("WaitForReads(1): %d: %s\n", got, f.text.c_str());
    check(got == SP_ERR_WAITFORSINGLEOBJECT, "a wait that runs out on a dead line reports it");
}

/// `mode` "input": a wait for input on an idle line that dies. "deadline" (given GO):
/// a wait that runs out just after it died. "queued": the line dies while the transmit
/// queue holds bytes the terminal does not take (a record larger than its buffer); the
/// wait for the writes must then give the I/O thread's own reason, as the wait for
/// input does, not "operation aborted".
void line_that_dies(const std::string& mode, const char* device, const char* go) {
    SerPort port;
    const int opened = port.Open(device, 115200, "8N1", 32);
    check(opened == 0, std::string("Open ") + device + ": " + std::to_string(opened));
    if (opened != 0) return;
    if (mode == "input") {
        wait_for_input_as_the_line_dies(port);
    } else if (mode == "deadline" && go != nullptr) {
        wait_that_runs_out_on_a_dead_line(port, go);
    } else if (mode == "queued") {
        // Two seconds without a byte moved: far longer than a busy machine keeps the
        // I/O thread from a line that takes bytes.
        const bool stalled = fill_until_stalled(port, 2000);
        check(stalled, "the line stalls with the queue full");
        if (!stalled) return;
        const Failure thread = wait_for_input_as_the_line_dies(port);
        const int result = port.WaitForWrites();
        const Failure f = failure_after(SP_ID_WAITFORWRITES, result);
        std::printf("WaitForWrites: %d: %s\n", result, f.text.c_str());
        check(result == SP_ERR_FLUSHFILEBUFFERS, "the wait for the writes fails");
        check(f.code == thread.code && f.code != ERROR_OPERATION_ABORTED &&
                  f.text.find("aborted") == std::string::npos,
              "... with the I/O thread's reason");
    } else {
        check(false, "unknown mode " + mode);
    }
    port.Close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 || argc == 4) {
        line_that_dies(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    } else {
        dcb_for_the_upload();
        modes_in_the_dcb();
        status_as_reported();
        device_names();
        windows_error_texts();
        closed_port();
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
