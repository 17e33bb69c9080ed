// How close an upload comes to the wire, and what the program costs while it waits.
//
// Each case runs the target simulator as a line of the given bit rate and the program
// against it. The simulator times the transfer from the first record byte to the last
// answer, and sets it against the wire time of all records and answers (10 bits a
// byte): that ratio, the efficiency, is 1.0 at the limit of stop and wait on that line.
// The program's fixed pauses fall outside the measured span.
//
//   upload_bench BUILD_DIR [RUNS] [WIN_EXE]
//
// BUILD_DIR holds the built zentrava, zentrava-target and make_firmware; RUNS (default
// 3) runs per case, of which the median counts; WIN_EXE, if given, is also measured
// under Wine (reported, no target). Exit status 0 when every target is met.
//
// The program in its macOS shape (zentrava-generic, where BUILD_DIR has it) is set
// against the fastest host on the same cases, measured back to back: on a
// pseudo-terminal, and on a stand-in USB adapter (adapter_standin) whose queue
// empties only at the line's pace, as a CH340's does. A pseudo-terminal's queue
// empties at once, and would hide a drain that waits a record's wire time too long.
// With ZENTRAVA_BENCH_MACOS_ONLY=1 in the environment, only these are measured; with
// any other text there, only those of these cases whose name holds it (to measure
// again a case that a busy machine spoilt).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

std::string g_build;

std::string tool(const char* name) {
    return g_build + "/" + name;
}

/// A firmware file of `records` records of `payload` bytes each.
std::string make_image(int records, int payload) {
    const std::string path =
        "/tmp/zentrava-bench-" + std::to_string(records) + "x" + std::to_string(payload) + ".hex";
    const ProgramResult r = run_program(
        tool("tools/make_firmware"),
        {std::to_string(records), std::to_string(payload), std::to_string(payload), "7"});
    std::ofstream(path) << r.out;
    return path;
}

struct Run {
    bool ok = false;
    double efficiency = 0;
    double turnaround_us = 0;  ///< the host's median turn per record, as the target saw it
    ProgramResult host;
    int target_exit = -1;  ///< the simulator's exit status
};

/// One upload of `image` at `baud` (0: no line model). `host` is the command before
/// its arguments, in which "{device}" stands for the device; `name_for` maps the device
/// for Wine and gives the name to use.
Run upload(const std::string& image, long baud, const std::vector<std::string>& host,
           const std::string& timeout = "30", const std::vector<std::string>& target_extra = {},
           const std::function<std::string(const std::string&)>& name_for = nullptr) {
    std::vector<std::string> args = {"--expect", image, "--idle", "60"};
    if (baud > 0) args.insert(args.end(), {"--baud", std::to_string(baud)});
    args.insert(args.end(), target_extra.begin(), target_extra.end());
    Process target(tool("tools/zentrava-target"), args);
    std::string device;
    Run run;
    if (!target.read_line(device, std::chrono::seconds(10))) return run;
    std::vector<std::string> command = host;
    for (std::string& word : command) {
        const size_t at = word.find("{device}");
        if (at != std::string::npos) word.replace(at, 8, device);
    }
    command.insert(command.end(), {image, name_for ? name_for(device) : device,
                                   std::to_string(baud > 0 ? baud : 115200), timeout});
    Process p(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    // A child's ru_maxrss includes the memory it had before exec, a copy of ours; the
    // program's own high-water mark is in its status file while it runs.
    std::atomic<bool> done{false};
    long hwm = 0;
    std::thread sampler([&] {
        const std::string status = "/proc/" + std::to_string(p.pid()) + "/status";
        while (!done) {
            std::ifstream f(status);
            std::string key;
            long kib = 0;
            while (f >> key) {
                if (key == "VmHWM:" && f >> kib) hwm = std::max(hwm, kib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    run.host = p.wait(std::chrono::seconds(300));
    done = true;
    sampler.join();
    run.host.max_rss_kib = hwm;
    target.signal(SIGTERM);
    const ProgramResult summary = target.wait(std::chrono::seconds(10));
    const size_t at = summary.out.find("efficiency ");
    if (at != std::string::npos) run.efficiency = std::atof(summary.out.c_str() + at + 11);
    const char kTurn[] = "host turnaround median ";
    const size_t turn = summary.out.find(kTurn);
    if (turn != std::string::npos) {
        run.turnaround_us = std::atof(summary.out.c_str() + turn + sizeof kTurn - 1);
    }
    run.target_exit = summary.exit_code;
    run.ok = run.host.exit_code == 0 && summary.exit_code == 0;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Case {
    const char* name;
    long baud;
    int records, payload;
    double target;  // 0: reported only
    /// The target is a share of what the single-threaded blocking host reaches in the
    /// same runs, since with short records the machine's own wake-ups set the limit.
    bool against_blocking_host = false;
};

struct Figures {
    std::vector<double> efficiency, turnaround_us;
    bool ok = true;
};

/// One upload of `image`, its figures added to `f`.
void measure(Figures& f, const std::string& image, const Case& c,
             const std::vector<std::string>& host,
             const std::function<std::string(const std::string&)>& name_for) {
    const Run r = upload(image, c.baud, host, "30", {}, name_for);
    if (!r.ok) {
        // What the host said last, so that a failed run can be told from a slow one.
        const std::string& out = r.host.out;
        const size_t end = out.find_last_not_of('\n');
        const size_t from = end == std::string::npos ? 0 : out.rfind('\n', end);
        std::fprintf(
            stderr, "(%s, %s: an upload failed, exit status %d, the simulator's %d: %s)\n", c.name,
            host.back().c_str(), r.host.exit_code, r.target_exit,
            end == std::string::npos
                ? ""
                : out.substr(from == std::string::npos ? 0 : from + 1, end - from).c_str());
    }
    f.ok &= r.ok;
    f.efficiency.push_back(r.efficiency);
    f.turnaround_us.push_back(r.turnaround_us);
}

bool efficiency_case(const Case& c, int runs, const std::vector<std::string>& host,
                     const std::function<std::string(const std::string&)>& name_for = nullptr) {
    const std::string image = make_image(c.records, c.payload);
    Figures ours, blocking;
    for (int i = 0; i < runs; ++i) {
        measure(ours, image, c, host, name_for);
        if (c.against_blocking_host) {
            measure(blocking, image, c, {tool("bench/blocking_host")}, nullptr);
        }
    }
    if (!ours.ok || !blocking.ok) {
        std::printf("%-44s upload FAILED\n", c.name);
        return false;
    }
    const std::vector<double>& e = ours.efficiency;
    const double m = median(e);
    std::printf("%-44s efficiency %.4f (min %.4f, max %.4f), host turnaround %.0f us", c.name, m,
                *std::min_element(e.begin(), e.end()), *std::max_element(e.begin(), e.end()),
                median(ours.turnaround_us));
    double figure = m;
    if (c.against_blocking_host) {
        const double reference = median(blocking.efficiency);
        figure = m / reference;
        std::printf("\n%-44s blocking host %.4f, turnaround %.0f us; share %.3f", "", reference,
                    median(blocking.turnaround_us), figure);
    }
    const bool met = c.target == 0 || figure >= c.target;
    if (c.target > 0) std::printf("  target %.2f %s", c.target, met ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
    return met;
}

/// The program's macOS shape, on a pseudo-terminal and on the stand-in adapter, as a
/// share of the fastest host (the program, the blocking host) on the same line, every
/// host once in each round. False when a target is missed.
bool macos_shape(int runs, const std::string& only = "") {
    const std::string generic = tool("src/zentrava-generic");
    if (access(generic.c_str(), X_OK) != 0) {
        std::printf("The macOS shape: not measured (no %s)\n", generic.c_str());
        return false;
    }
    std::printf(
        "The macOS shape (zentrava-generic) as a share of the fastest host, median of %d runs\n",
        runs);
    const Case cases[] = {
        {"115200 bit/s, 96 records of 256 bytes", 115200, 96, 254, 0},
        {"115200 bit/s, 400 records of 16 bytes", 115200, 400, 14, 0},
        {"9600 bit/s, 12 records of 64 bytes", 9600, 12, 62, 0},
    };
    bool all_met = true;
    for (const Case& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        const std::string image = make_image(c.records, c.payload);
        const std::vector<std::string> adapter = {
            "env", "LD_PRELOAD=" + tool("bench/libadapter_standin.so"),
            "ZENTRAVA_ADAPTER_DEVICE={device}", "ZENTRAVA_ADAPTER_BAUD=" + std::to_string(c.baud),
            generic};
        const struct {
            const char* name;
            std::vector<std::string> command;
            double target;  ///< of the fastest host's; 0: one of the hosts to beat
        } hosts[] = {
            {"the program", {tool("src/zentrava")}, 0},
            {"the blocking host", {tool("bench/blocking_host")}, 0},
            {"macOS shape, pseudo-terminal", {generic}, 0.98},
            {"macOS shape, stand-in adapter (32-byte FIFO)", adapter, 0.97},
        };
        std::vector<Figures> figures(std::size(hosts));
        for (int i = 0; i < runs; ++i) {
            for (size_t h = 0; h < std::size(hosts); ++h) {
                measure(figures[h], image, c, hosts[h].command, nullptr);
            }
        }
        std::printf("%s\n", c.name);
        double fastest = 0;
        for (size_t h = 0; h < std::size(hosts); ++h) {
            if (hosts[h].target == 0) fastest = std::max(fastest, median(figures[h].efficiency));
        }
        for (size_t h = 0; h < std::size(hosts); ++h) {
            const Figures& f = figures[h];
            const double m = median(f.efficiency);
            std::printf("  %-46s efficiency %.4f (min %.4f, max %.4f)", hosts[h].name, m,
                        *std::min_element(f.efficiency.begin(), f.efficiency.end()),
                        *std::max_element(f.efficiency.begin(), f.efficiency.end()));
            if (!f.ok) {
                std::printf("  upload FAILED\n");
                all_met = false;
                continue;
            }
            if (hosts[h].target > 0) {
                const double share = fastest > 0 ? m / fastest : 0;
                const bool met = share >= hosts[h].target;
                std::printf("  share %.3f  target %.2f %s", share, hosts[h].target,
                            met ? "met" : "MISSED");
                all_met &= met;
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return all_met;
}

/// Sets up a fresh Wine prefix for the Windows case; false when Wine is not there.
bool wine_prefix(std::string& prefix) {
    char dir[] = "/tmp/zentrava-bench-wine-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    prefix = dir;
    setenv("WINEPREFIX", dir, 1);
    setenv("WINEDEBUG", "-all", 1);
    return std::system("wineboot -i >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: upload_bench BUILD_DIR [RUNS] [WIN_EXE]\n");
        return 1;
    }
    g_build = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::vector<std::string> host = {tool("src/zentrava")};
    bool all_met = true;

    if (const char* only = std::getenv("ZENTRAVA_BENCH_MACOS_ONLY"); only && *only != 0) {
        return macos_shape(runs, std::string(only) == "1" ? "" : only) ? 0 : 2;
    }
    std::printf("Transfer efficiency, median of %d runs (1.0 = the limit of stop and wait)\n",
                runs);
    const Case cases[] = {
        {"115200 bit/s, 100 records of 256 bytes", 115200, 100, 254, 0.98},
        {"115200 bit/s, 400 records of 16 bytes", 115200, 400, 14, 0.97, true},
        {"9600 bit/s, 50 records of 64 bytes", 9600, 50, 62, 0.98},
    };
    for (const Case& c : cases) all_met &= efficiency_case(c, runs, host);
    all_met &= macos_shape(runs);

    if (argc > 3) {
        std::string prefix;
        if (wine_prefix(prefix)) {
            int com = 20;
            auto map_com = [&](const std::string& device) {
                const std::string link = prefix + "/dosdevices/com" + std::to_string(++com);
                unlink(link.c_str());
                if (symlink(device.c_str(), link.c_str()) != 0) return std::string("COM0");
                return "\\\\.\\COM" + std::to_string(com);
            };
            efficiency_case({"Windows build under Wine, as the first case", 115200, 100, 254, 0},
                            runs, {"wine", argv[3]}, map_com);
            std::system("wineserver -k >/dev/null 2>&1");
            std::system(("rm -rf " + prefix).c_str());
        } else {
            std::printf("Windows build under Wine: not measured (no Wine)\n");
        }
    }

    // A silent target: the whole synchronisation timeout, with the settle time.
    const std::string small = make_image(1, 1);
    const Run silent = upload(small, 0, host, "10", {"--announce", ""});
    const double cpu_percent = silent.host.cpu_seconds / silent.host.wall_seconds * 100.0;
    std::printf(
        "Waiting on a silent target: %.3f s of CPU in %.1f s, %.3f %% of one core  target 0.2 %% "
        "%s\n",
        silent.host.cpu_seconds, silent.host.wall_seconds, cpu_percent,
        cpu_percent < 0.2 ? "met" : "MISSED");
    all_met &= cpu_percent < 0.2;

    // The largest image: 1536 records of 256 bytes, 384 KiB.
    const std::string largest = make_image(1536, 254);
    const Run big = upload(largest, 0, host);
    const double mib = big.host.max_rss_kib / 1024.0;
    std::printf("Peak resident memory, 384 KiB upload: %.2f MiB  target 4 MiB %s\n", mib,
                big.ok && mib < 4.0 ? "met" : "MISSED");
    all_met &= big.ok && mib < 4.0;
    return all_met ? 0 : 2;
}
