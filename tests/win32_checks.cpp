// Checks of the Windows port that need no device, built with mingw-w64 and run under
// Wine by the Wine suite: what Wine cannot show on a pseudo-terminal (the exact DCB
// the port asks for), and the Windows error texts. GoogleTest is not available for
// the cross build, hence the plain checks.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "serport.h"
#include "serport_e.h"
#include "serport_win32_dcb.h"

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
    check(configure_dcb(dcb, 115200, "8N1"), "8N1 at 115200 accepted");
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

void rates_and_modes() {
    const struct {
        int rate;
        const char* mode;
        bool ok;
        BYTE size, parity, stop;
    } cases[] = {
        {110, "7e2", true, 7, EVENPARITY, TWOSTOPBITS},
        {460800, "6O1", true, 6, ODDPARITY, ONESTOPBIT},
        {14400, "8N1", false, 0, 0, 0},
        {9600, "5N1", false, 0, 0, 0},
        {9600, "8X1", false, 0, 0, 0},
        {9600, "8N3", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        DCB dcb{};
        const std::string what = std::to_string(c.rate) + " " + c.mode;
        check(configure_dcb(dcb, c.rate, c.mode) == c.ok, what + " accepted or refused");
        if (c.ok) {
            check(dcb.ByteSize == c.size && dcb.Parity == c.parity && dcb.StopBits == c.stop, what);
        }
    }
    const struct {
        int rate;
        unsigned chunk;
    } chunks[] = {{110, 1}, {2400, 1}, {4800, 2}, {9600, 5}, {115200, 64}, {460800, 256}};
    for (const auto& c : chunks) {
        check(io_chunk_for(c.rate) == c.chunk, "chunk at " + std::to_string(c.rate));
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
    rates_and_modes();
    device_names();
    windows_error_texts();
    closed_port();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
