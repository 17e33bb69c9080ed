// The program's transfer efficiency over real Linux serial drivers: inside the QEMU
// guest of the real-driver tests (tests/qemu/prepare.sh makes it), with the simulator
// keeping the pace of a 115200 bit/s line, over the 8250 UART and over an FTDI adapter.
// A figure, printed; the exit status says only whether each run uploaded the image.
#include <cstdio>
#include <string>

#include "qemu_guest.h"

int main() {
    const std::string why = missing();
    if (!why.empty()) {
        std::printf("QEMU efficiency: not measured: %s\n", why.c_str());
        return 1;
    }
    int status = 0;
    for (const Scenario& s :
         {upload("8250 paced at 115200", Driver::uart8250, 115200, {"--baud", "115200"}),
          upload("ftdi paced at 115200", Driver::ftdi, 115200, {"--baud", "115200"})}) {
        const GuestRun run = boot(s);
        const size_t at = run.simulator.find("efficiency ");
        if (!run.finished || !run.has("ZT: exit 0") || at == std::string::npos) {
            std::printf("%-22s FAILED:\n%s\n%s\n", s.name.c_str(), run.console.c_str(),
                        run.simulator.c_str());
            status = 1;
            continue;
        }
        std::printf("%-22s %s\n", s.name.c_str(),
                    run.simulator.substr(at, run.simulator.find('\n', at) - at).c_str());
    }
    return status;
}
