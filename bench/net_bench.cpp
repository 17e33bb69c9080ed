// A board behind a serial server: how close an upload through ser2net comes to the same
// upload on a local pseudo-terminal, how close it comes to the limit of stop and wait
// with a round trip added, and what waiting on a silent server costs.
//
//   net_bench BUILD_DIR [RUNS]
//
// Every case runs the target simulator as a line of 115200 bit/s, with ser2net (RFC
// 2217, on loopback, configured as the README says, its line first at 19200) in front
// of its device. The simulator
// gives the efficiency: the wire time of all records and answers against the time from
// the first record byte to the last answer. RUNS (default 5) runs per case, local and
// networked side by side, the medians counting. Exit status 0 when every target is met.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string g_build;

std::string tool(const char* name) {
    return g_build + "/" + name;
}

std::string make_image(int records, int payload) {
    const std::string path = "/tmp/zentrava-net-bench-" + std::to_string(records) + "x" +
                             std::to_string(payload) + ".hex";
    const ProgramResult r = run_program(
        tool("tools/make_firmware"),
        {std::to_string(records), std::to_string(payload), std::to_string(payload), "7"});
    std::ofstream(path) << r.out;
    return path;
}

int listen_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    close(fd);
    return -1;
}

/// ser2net serving `device` with RFC 2217 on a free loopback port, for as long as this
/// lives.
class Ser2net {
  public:
    explicit Ser2net(const std::string& device) {
        int probe_port = 0;
        close(listen_loopback(probe_port));
        port = probe_port;
        config_ = "/tmp/zentrava-net-bench-" + std::to_string(getpid()) + ".yaml";
        std::ofstream(config_) << "connection: &bench\n"
                               << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << port
                               << "\n"
                               << "  connector: serialdev," << device << ",19200n81,local\n"
                               << "  options:\n    chardelay: false\n";
        proc_ = new Process("/usr/sbin/ser2net", {"-n", "-d", "-c", config_});
        for (int i = 0; i < 500; ++i) {
            const int fd = connect_loopback(port);
            if (fd >= 0) {
                close(fd);
                // That probe was a connection: let ser2net close the device again.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "ser2net did not start\n");
    }
    ~Ser2net() {
        delete proc_;
        unlink(config_.c_str());
    }
    int port = 0;

  private:
    std::string config_;
    Process* proc_ = nullptr;
};

/// A TCP relay on loopback that holds every byte `delay` in each direction: a round
/// trip of twice that, as across a network.
class DelayRelay {
  public:
    DelayRelay(int target_port, std::chrono::microseconds delay)
        : target_(target_port), delay_(delay) {
        listener_ = listen_loopback(port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DelayRelay() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port = 0;

  private:
    struct Pending {
        Clock::time_point due;
        std::vector<char> bytes;
    };
    void serve() {
        pollfd l{listener_, POLLIN, 0};
        while (!stop_) {
            if (poll(&l, 1, 50) <= 0) continue;
            const int a = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int b = connect_loopback(target_);
            if (a < 0 || b < 0) continue;
            const int on = 1;
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            relay(a, b);
            close(a);
            close(b);
        }
    }
    void relay(int a, int b) {
        std::deque<Pending> to_b, to_a;
        while (!stop_) {
            const auto now = Clock::now();
            for (auto* q : {&to_b, &to_a}) {
                const int out = q == &to_b ? b : a;
                while (!q->empty() && q->front().due <= now) {
                    if (send(out, q->front().bytes.data(), q->front().bytes.size(), MSG_NOSIGNAL) <
                        0)
                        return;
                    q->pop_front();
                }
            }
            // To the microsecond: a millisecond's rounding here would be the relay's own
            // delay, counted against the program.
            auto wait = std::chrono::microseconds(20000);
            for (auto* q : {&to_b, &to_a}) {
                if (!q->empty()) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::microseconds>(q->front().due - now);
                    wait = std::min(wait, std::max(left, std::chrono::microseconds(0)));
                }
            }
            const timespec ts{0, static_cast<long>(wait.count() * 1000)};
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (ppoll(p, 2, &ts, nullptr) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                char buf[8192];
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                (i == 0 ? to_b : to_a).push_back({Clock::now() + delay_, {buf, buf + n}});
            }
        }
    }
    int target_;
    std::chrono::microseconds delay_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    bool ok = false;
    double efficiency = 0, wire_s = 0;
    int records = 0;
};

double field(const std::string& text, const char* name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + std::strlen(name));
}

enum class Via { pty, ser2net, ser2net_delayed };

/// One upload of `image` at 115200 bit/s, straight to the simulator's device or through
/// ser2net (and the relay, with `one_way` delay).
Run upload(const std::string& image, Via via, std::chrono::microseconds one_way = {}) {
    std::vector<std::string> args = {"--idle", "60", "--baud", "115200", "--expect", image};
    Process target(tool("tools/zentrava-target"), args);
    std::string device;
    Run run;
    if (!target.read_line(device, std::chrono::seconds(10))) return run;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<DelayRelay> relay;
    std::string name = device;
    if (via != Via::pty) {
        server = std::make_unique<Ser2net>(device);
        int port = server->port;
        if (via == Via::ser2net_delayed) {
            relay = std::make_unique<DelayRelay>(port, one_way);
            port = relay->port;
        }
        name = "rfc2217://127.0.0.1:" + std::to_string(port);
    }
    Process host(tool("src/zentrava"), {image, name, "115200"});
    const ProgramResult h = host.wait(std::chrono::seconds(300));
    relay.reset();
    server.reset();
    // The simulator ends once ser2net has let its device go.
    const ProgramResult summary = target.wait(std::chrono::seconds(10));
    run.efficiency = field(summary.out, "efficiency ");
    run.wire_s = field(summary.out, " wire ");
    run.records = static_cast<int>(field(summary.out, "records "));
    run.ok = h.exit_code == 0 && summary.exit_code == 0;
    if (!run.ok) std::printf("    upload failed:\n%s%s\n", h.out.c_str(), summary.out.c_str());
    return run;
}

/// The time a process's threads have run so far, from the scheduler's own count in
/// nanoseconds (/proc/PID/task/*/schedstat): user and system times are sampled at
/// the clock's ticks, too coarse for a program that runs microseconds a second.
double cpu_seconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    double total = 0;
    for (dirent* e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns) total += ns / 1e9;
    }
    closedir(dir);
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: net_bench BUILD_DIR [RUNS]\n");
        return 2;
    }
    g_build = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool all_met = true;

    std::printf("Through ser2net against a local pseudo-terminal, 115200 bit/s, median of %d\n",
                runs);
    const struct {
        const char* name;
        int records, payload;
    } shapes[] = {{"96 records of 256 bytes", 96, 254}, {"400 records of 16 bytes", 400, 14}};
    for (const auto& s : shapes) {
        const std::string image = make_image(s.records, s.payload);
        std::vector<double> local, net;
        for (int i = 0; i < runs; ++i) {
            local.push_back(upload(image, Via::pty).efficiency);
            net.push_back(upload(image, Via::ser2net).efficiency);
        }
        const double share = median(local) > 0 ? median(net) / median(local) : 0;
        const bool met = share >= 0.97;
        std::printf("  %-26s pty %.4f  ser2net %.4f  share %.3f  target 0.97 %s\n", s.name,
                    median(local), median(net), share, met ? "met" : "MISSED");
        all_met &= met;
    }

    std::printf("With a round trip R added (a relay, R/2 each way): against wire / (wire + R)\n");
    const std::string image = make_image(48, 254);
    for (int rtt_ms : {10, 40}) {
        std::vector<double> shares;
        double eff = 0, limit = 0;
        for (int i = 0; i < runs; ++i) {
            const Run r =
                upload(image, Via::ser2net_delayed, std::chrono::microseconds(rtt_ms * 500));
            // Every record and its answer take a round trip over the wire's time.
            limit = r.wire_s / (r.wire_s + r.records * rtt_ms / 1000.0);
            eff = r.efficiency;
            shares.push_back(limit > 0 ? eff / limit : 0);
        }
        const double share = median(shares);
        const bool met = share >= 0.98;
        std::printf(
            "  R = %2d ms, 48 records of 256 bytes: efficiency %.4f, limit %.4f, share "
            "%.3f  target 0.98 %s\n",
            rtt_ms, eff, limit, share, met ? "met" : "MISSED");
        all_met &= met;
    }

    // A target that never announces itself: the program's own CPU time over 15 s of its
    // wait for the announcement, from /proc (its start-up is no part of the wait).
    {
        std::ofstream("/tmp/zentrava-net-bench-1x16.hex") << "000E0102030405060708090A0B0C0D0E";
        Process target(tool("tools/zentrava-target"), {"--idle", "60", "--announce", ""});
        std::string device, line;
        target.read_line(device, std::chrono::seconds(10));
        Ser2net server(device);
        Process host(tool("src/zentrava"),
                     {"/tmp/zentrava-net-bench-1x16.hex",
                      "rfc2217://127.0.0.1:" + std::to_string(server.port), "115200", "30"});
        while (host.read_line(line, std::chrono::seconds(20)) && line.rfind("Syncing", 0) != 0) {
        }
        const double before = cpu_seconds(host.pid());
        std::this_thread::sleep_for(std::chrono::seconds(15));
        const double share = (cpu_seconds(host.pid()) - before) / 15;
        host.signal(SIGINT);
        host.wait(std::chrono::seconds(10));
        const bool met = before >= 0 && share < 0.001;
        std::printf("Waiting on a silent server: %.4f %% of a core  target 0.1 %% %s\n",
                    share * 100, met ? "met" : "MISSED");
        all_met &= met;
        unlink("/tmp/zentrava-net-bench-1x16.hex");
    }
    return all_met ? 0 : 1;
}
