// How fast the port turns a byte around, and what an idle open port costs.
//
// A peer thread echoes every byte on the other side of a pseudo-terminal. Each round
// trip is Write -> echo -> WaitForReads returning; the median is what a stop-and-wait
// protocol pays per record on top of the wire time.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "serport.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 3;
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char b[256];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(master, b, sizeof b);
            if (n > 0 && write(master, b, static_cast<size_t>(n)) != n) break;
        }
    });

    SerPort port;
    if (port.Open(name, 115200, "8N1", 32) != 0) {
        std::fprintf(stderr, "cannot open %s\n", name);
        return 1;
    }
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        std::uint8_t got = 0;
        const auto t0 = Clock::now();
        port.Write(&b, 1);
        if (port.WaitForReads(2000) <= 0) {
            std::fprintf(stderr, "no echo\n");
            return 1;
        }
        const auto t1 = Clock::now();
        port.Read(&got, 1);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    stop = true;
    echo.join();

    const double cpu0 = cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle =
        (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count() * 100.0;
    port.Close();

    std::printf("round trip of one byte (%d rounds): median %.1f us, p90 %.1f us, p99 %.1f us\n",
                rounds, us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]);
    std::printf("idle open port: %.3f %% of one core\n", idle);
    const bool ok = us[us.size() / 2] < 200.0 && idle < 0.2;
    std::printf("%s (targets: median < 200 us, idle < 0.2 %%)\n", ok ? "PASS" : "MISS");
    return ok ? 0 : 2;
}
