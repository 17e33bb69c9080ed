// Checks of the Windows port that need no device, built with mingw-w64 and run under
// Wine by the Wine suite: what Wine cannot show on a pseudo-terminal (the exact DCB
// the port asks for, the modem status and error flags as the port reports them), and
// the Windows error texts. Which lines are offered at all is the shared port code's,
// checked on every platform by the unit tests. GoogleTest is not available for the
// cross build, hence the plain checks.
#include <windows.h>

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

}  // namespace

int main() {
    dcb_for_the_upload();
    modes_in_the_dcb();
    status_as_reported();
    device_names();
    windows_error_texts();
    closed_port();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
