// The line as every kind of port describes it, and the error record they fill.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "serport_os.h"

// Turns a bit rate and a three-character mode into the line description shared by the ports, and
// builds their error record. A rate outside the table, a null mode or one unknown character gives
// nullopt, never a partly filled description; "8n1" yields 8 data bits, no parity, 1 stop bit.
std::optional<LineDesc> describe_line(int bitrate, const char* mode) {
    static const int kBitrates[] = {110,   300,   600,   1200,   2400,   4800,  9600,
                                    19200, 38400, 57600, 115200, 230400, 460800};
    if (std::find(std::begin(kBitrates), std::end(kBitrates), bitrate) == std::end(kBitrates) ||
        mode == nullptr || std::strlen(mode) != 3) {
        return std::nullopt;
    }
    LineDesc line{bitrate, 0, Parity::none, 0, 0};
    switch (mode[0]) {
        case '8': line.data_bits = 8; break;
        case '7': line.data_bits = 7; break;
        case '6': line.data_bits = 6; break;
        default: return std::nullopt;
    }
    switch (mode[1]) {
        case 'N':
        case 'n': line.parity = Parity::none; break;
        case 'O':
        case 'o': line.parity = Parity::odd; break;
        case 'E':
        case 'e': line.parity = Parity::even; break;
        default: return std::nullopt;
    }
    switch (mode[2]) {
        case '1': line.stop_bits = 1; break;
        case '2': line.stop_bits = 2; break;
        default: return std::nullopt;
    }
    // Scales with the rate by integer division: 9600 / 1800 gives 5, while 110 / 1800 gives 0,
    // which the lower bound raises to 1.
    line.io_chunk = std::clamp(static_cast<unsigned>(bitrate / 1800), 1u, SERPORT_CHUNK_MAX);
    return line;
}

// The sixth field is true when at least one of the five flags is; the seventh is true regardless.
SerPort_INFO line_errors(bool brk, bool parity, bool framing, bool overrun, bool rx_overflow) {
    const bool any = brk || parity || framing || overrun || rx_overflow;
    return SerPort_INFO{brk, parity, framing, overrun, rx_overflow, any, true};
}

