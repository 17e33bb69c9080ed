// zentrava-target: the target's side of an upload, on a pseudo-terminal.
//
// It creates a pseudo-terminal, prints the device's path and waits for a host: the
// wake-up byte 'x', the announcement, the download command "@#" and its 'F', then
// records, each answered with ACK unless a fault was asked for. Three parts: the
// options (options.h), the line and its pace (line.h), the target's behaviour with its
// faults (target.h).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "firmware.h"
#include "line.h"
#include "options.h"
#include "target.h"

namespace {

std::string compare_with(const std::string& expect, const Bytes& image) {
    try {
        FirmwareFile file(expect.c_str());
        if (file.Load() != image) return "the received image differs from " + expect;
    } catch (const std::exception& e) {
        return expect + ": " + e.what();
    }
    return "";
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // On a real port the line has a bit rate in any case, which the accounting uses.
    const long baud = !o.device.empty() && o.baud == 0 ? 115200 : o.baud;
    Line line(baud);
    if (o.device.empty() ? !line.create(o.link) : !line.open_device(o.device, baud)) {
        std::perror(o.device.empty() ? "zentrava-target: cannot create the device"
                                     : ("zentrava-target: " + o.device).c_str());
        return 1;
    }
    std::printf("%s\n", line.name().c_str());
    std::fflush(stdout);

    Target target(o, line, g_stop);
    std::string reason = target.run();
    if (!o.out.empty()) {
        std::ofstream(o.out, std::ios::binary)
            .write(reinterpret_cast<const char*>(target.image().data()),
                   static_cast<long>(target.image().size()));
    }
    if (reason.empty() && !o.expect.empty()) reason = compare_with(o.expect, target.image());
    target.summary(stdout);
    if (!target.hung_up() && line.sees_the_host()) {
        std::printf("zentrava-target: line settings %s\n",
                    line.settings_restored() ? "restored" : "NOT restored");
        std::printf("zentrava-target: device %s\n",
                    line.exclusive_left() ? "NOT released (left exclusive)" : "released");
    }
    std::printf("zentrava-target: %s\n", reason.empty() ? "image received whole" : reason.c_str());
    return reason.empty() ? 0 : 2;
}
