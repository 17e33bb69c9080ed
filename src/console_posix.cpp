#include <signal.h>

#include <initializer_list>

#include "zentrava.h"

namespace {

// Async-signal-safe: a lock-free atomic store and nothing else.
void on_interrupt(int) {
    quit.store(true);
}

}  // namespace

void install_interrupt_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait that a signal cuts short is resumed by the code around it.
    // Ctrl+\ (SIGQUIT) is an interrupt like Ctrl+C, as Ctrl+Break is on Windows: left
    // to its default, it would end the process with the line raw and exclusive.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    // With standard output gone (a closed pipe), the upload must still end through its
    // own path, which restores the device, instead of being killed mid-transfer.
    signal(SIGPIPE, SIG_IGN);
}
