// zentrava-target: the target's side of an upload, on a pseudo-terminal.
//
// It creates a pseudo-terminal, prints the device's path and waits for a host: the
// wake-up byte 'x', the announcement, the download command "@#" and its 'F', then
// records, each answered with ACK unless a fault was asked for. Three parts: the
// options (options.h), the line and its pace (line.h), the target's behaviour with its
// faults (target.h).
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "line.h"
#include "options.h"
#include "target.h"

namespace {

/// The image a firmware file gives, read here and not with the program's own loader,
/// which the simulator is there to judge: hexadecimal digit pairs, with line breaks and
/// blanks between them allowed, and nothing else.
bool read_hex_file(const std::string& path, Bytes& image, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be read";
        return false;
    }
    int high = -1;
    for (char c; in.get(c);) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (high >= 0) {
                why = "has a line break or blank inside a pair";
                return false;
            }
            continue;
        }
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) {
            why = "holds something other than hexadecimal digit pairs";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            image.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (!in.eof()) {  // a read that failed, as on a directory
        why = "cannot be read";
        return false;
    }
    if (high >= 0) {
        why = "ends in half a pair";
        return false;
    }
    return true;
}

/// Why --link is not made; what is at PATH is left as it is.
int refuse_link(const std::string& path, const std::string& why) {
    std::fprintf(stderr,
                 "zentrava-target: --link %s: %s; only a symbolic link to a terminal device is "
                 "replaced, and it is left as it is\n",
                 path.c_str(), why.c_str());
    return 1;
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

    // What would only show after a whole upload, or would harm what is there, is
    // refused before anything is made.
    Bytes wanted;
    if (!o.expect.empty()) {
        std::string why;
        if (!read_hex_file(o.expect, wanted, why)) {
            std::fprintf(stderr, "zentrava-target: --expect %s: %s\n", o.expect.c_str(),
                         why.c_str());
            return 1;
        }
    }
    if (o.device.empty() && !o.link.empty()) {
        const std::string why = link_refusal(o.link);
        if (!why.empty()) return refuse_link(o.link, why);
    }

    // On a real port the line has a bit rate in any case, which the accounting uses.
    const long baud = !o.device.empty() && o.baud == 0 ? 115200 : o.baud;
    Line line(baud);
    std::string refusal;
    if (o.device.empty() ? !line.create(o.link, refusal) : !line.open_device(o.device, baud)) {
        if (!refusal.empty()) return refuse_link(o.link, refusal);
        std::perror(o.device.empty() ? "zentrava-target: cannot create the device"
                                     : ("zentrava-target: " + o.device).c_str());
        return 1;
    }
    std::printf("%s\n", line.name().c_str());
    std::fflush(stdout);

    if (o.judge_baud > 0) line.judge(o.judge_baud, o.judge_frame);
    Target target(o, line, g_stop);
    if (!o.expect.empty()) target.end_once_holding(wanted);
    std::string reason = target.run();
    if (!o.out.empty()) {
        std::ofstream(o.out, std::ios::binary)
            .write(reinterpret_cast<const char*>(target.image().data()),
                   static_cast<long>(target.image().size()));
    }
    if (reason.empty() && !o.expect.empty()) {
        reason = wanted == target.image() ? "" : "the received image differs from " + o.expect;
    }
    target.summary(stdout);
    if (!line.misheard_at().empty()) {
        // Whatever else went wrong, a line set wrong is the first thing to put right.
        const std::string wrong =
            "line set to " + line.misheard_at() + ", the target listens at " + line.judged();
        std::printf("zentrava-target: %s: %zu bytes not understood\n", wrong.c_str(),
                    line.misheard());
        reason = wrong + (reason.empty() ? "" : "; " + reason);
    }
    if (!target.hung_up() && line.sees_the_host()) {
        std::printf("zentrava-target: line settings %s\n",
                    line.settings_restored() ? "restored" : "NOT restored");
        std::printf("zentrava-target: device %s\n",
                    line.exclusive_left() ? "NOT released (left exclusive)" : "released");
    }
    std::printf("zentrava-target: %s\n", reason.empty() ? "image received whole" : reason.c_str());
    return reason.empty() ? 0 : 2;
}
