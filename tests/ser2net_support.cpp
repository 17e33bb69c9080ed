#include "ser2net_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "e2e_support.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

/// A TCP socket bound to 127.0.0.1:`port` (0: the system picks); -1 when it cannot be.
int bound_socket(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

/// Whether process `pid` listens on 127.0.0.1:`port`, by the kernel's tables: a test
/// connection would make ser2net open the device, which the simulator would see. Its
/// own socket, not merely one on the port: someone else may have taken the port first.
bool listening(pid_t pid, int port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line, inode;
    std::getline(table, line);  // the heading
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        if (address == local && state == "0A") inode = node;  // 0A: LISTEN
    }
    if (inode.empty()) return false;
    // Until the child has become ser2net, its descriptors are a copy of ours.
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    if (name != "ser2net") return false;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() ==
            "socket:[" + inode + "]") {
            return true;
        }
    }
    return false;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

/// Writes all of `data`; false once the far end is gone.
bool write_all(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

/// ser2net's path: on PATH, or where Debian puts it (a user's PATH may lack sbin).
std::string ser2net_path() {
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ser2net";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::system("command -v ser2net >/dev/null 2>&1") == 0 ? "ser2net" : "";
}

}  // namespace

bool ser2net_installed() {
    return !ser2net_path().empty();
}

int free_port() {
    const int fd = bound_socket(0);
    if (fd < 0) return 0;
    const int port = port_of(fd);
    close(fd);
    return port;
}

Ser2net::Ser2net(Accepter accepter, const std::string& device, long baud) : accepter_(accepter) {
    // In memory where the system has it: ser2net writes its trace of the device's bytes
    // there, and a write to disk may wait seconds behind another process's syncs.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/zentrava-ser2net-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        why_ = "no scratch folder";
        return;
    }
    dir_ = dir;
    // The free port may be taken by someone else before ser2net binds it: a few tries.
    for (int attempt = 0; attempt < 5 && !start(device, baud); ++attempt) stop();
}

Ser2net::~Ser2net() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Ser2net::start(const std::string& device, long baud) {
    port_ = free_port();
    const std::string config = dir_ + "/ser2net.yaml";
    {
        std::ofstream f(config);
        f << "connection: &con0\n"
          << "  accepter: " << (accepter_ == Accepter::rfc2217 ? "telnet(rfc2217)," : "")
          << "tcp,127.0.0.1," << port_ << "\n"
          << "  connector: serialdev," << device << "," << baud
          << "n81,local\n"
          // Without this, ser2net holds each chunk from the device a millisecond or two
          // for more to come.
          << "  options:\n"
          << "    chardelay: false\n"
          << "    trace-write: " << dir_ << "/to-device\n";
    }
    // An earlier attempt's log goes before the next is started, not by it: it would be
    // read here before the child got to it.
    const std::string log = dir_ + "/ser2net.log";
    std::remove(log.c_str());
    const std::string program = ser2net_path();
    pid_ = fork();
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execlp(program.c_str(), "ser2net", "-n", "-d", "-c", config.c_str(), nullptr);
        _exit(127);
    }
    if (pid_ < 0) {
        why_ = "fork failed";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        if (listening(pid_, port_)) return true;
        // It goes on running without the port it could not bind.
        if (this->log().find("Unable to startup network port") != std::string::npos) {
            why_ = "ser2net could not listen on port " + std::to_string(port_) + ": " + this->log();
            return false;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "ser2net ended at its start: " + this->log();
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    why_ = "ser2net did not listen on port " + std::to_string(port_) + ": " + this->log();
    return false;
}

void Ser2net::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void Ser2net::kill_now() {
    stop();
}

std::string Ser2net::url() const {
    return std::string(accepter_ == Accepter::rfc2217 ? "rfc2217://" : "socket://") +
           "127.0.0.1:" + std::to_string(port_);
}

std::string Ser2net::log() const {
    std::ifstream in(dir_ + "/ser2net.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat traced {};
    const std::string trace = dir_ + "/to-device";
    text += "ser2net wrote " +
            (stat(trace.c_str(), &traced) == 0 ? std::to_string(traced.st_size) : "no") +
            " bytes to the device\n";
    return text;
}

DelayRelay::DelayRelay(int to_port, milliseconds delay) : to_port_(to_port), delay_(delay) {
    listener_ = bound_socket(0);
    if (listener_ < 0 || listen(listener_, 4) != 0) return;
    port_ = port_of(listener_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : forwarders_) t.join();
    for (int fd : sockets_) close(fd);
    if (listener_ >= 0) close(listener_);
}

void DelayRelay::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connect_loopback(to_port_);
        sockets_.push_back(client);
        if (server < 0) {
            shutdown(client, SHUT_RDWR);
            continue;
        }
        sockets_.push_back(server);
        forwarders_.emplace_back([this, client, server] { forward(client, server); });
        forwarders_.emplace_back([this, client, server] { forward(server, client); });
    }
}

void DelayRelay::forward(int from, int to) {
    std::deque<std::pair<Clock::time_point, std::string>> due;
    bool ended = false;  // `from` has ended its stream
    while (!stop_) {
        auto wait = milliseconds(50);
        if (!due.empty()) {
            wait =
                std::min(wait, std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                             due.front().first - Clock::now())));
        }
        pollfd p{from, POLLIN, 0};
        if (ended) {
            std::this_thread::sleep_for(wait);
        } else if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buf[4096];
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n > 0) {
                due.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
            } else {
                ended = true;
            }
        }
        while (!due.empty() && due.front().first <= Clock::now()) {
            if (!write_all(to, due.front().second)) {
                due.clear();
                ended = true;
                break;
            }
            due.pop_front();
        }
        if (ended && due.empty()) {
            // The end is passed on too, once everything before it is.
            shutdown(to, SHUT_WR);
            return;
        }
    }
}

SilentListener::SilentListener() {
    fd_ = bound_socket(0);
    if (fd_ >= 0 && listen(fd_, 4) == 0) port_ = port_of(fd_);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

const std::vector<ServedUpload>& served_uploads() {
    using A = Ser2net::Accepter;
    // ser2net opens the line at 19200 for RFC 2217: the program must set it.
    static const std::vector<ServedUpload> cases = {
        {"rfc2217_at_9600", A::rfc2217, 19200, 9600, false, false, false},
        {"rfc2217_at_115200", A::rfc2217, 19200, 115200, false, false, true},
        {"socket_at_115200", A::raw, 115200, 115200, false, false, true},
        {"rfc2217_all_0xFF_data", A::rfc2217, 19200, 115200, true, false, true},
        {"rfc2217_20ms_each_way", A::rfc2217, 19200, 115200, false, true, false},
    };
    return cases;
}

ServedResult upload_served(const ServedUpload& c, ProgramCommand program) {
    const std::string firmware = c.all_ff ? all_ff_hex() : SAMPLE_HEX;
    const std::string baud = std::to_string(c.upload_baud);
    Simulator sim({"--baud", baud, "--judge-line", baud, "--expect", firmware});
    ServedResult r;
    Ser2net server(c.accepter, sim.device, c.server_baud);
    if (!server.running()) {
        r.setup_failure = server.why();
        sim.finish(true);
        return r;
    }
    std::unique_ptr<DelayRelay> relay;
    if (c.relay) relay = std::make_unique<DelayRelay>(server.port(), milliseconds(20));
    r.device = relay ? "rfc2217://127.0.0.1:" + std::to_string(relay->port()) : server.url();
    r.run = run_host(program(firmware, r.device, c.upload_baud)).result;
    // ser2net lets go of the device as the program's connection ends.
    r.summary = sim.finish_within(std::chrono::seconds(10));
    r.simulator_exit = sim.result.exit_code;
    if (r.run.exit_code != 0) r.summary += "\nser2net's log:\n" + server.log();
    return r;
}

void expect_served(const ServedUpload& c, const ServedResult& r, const std::string& out) {
    ASSERT_EQ(r.setup_failure, "");
    EXPECT_EQ(r.run.exit_code, 0) << r.run.out << r.summary;
    if (c.all_ff) {
        // Its progress lines are not the sample's.
        EXPECT_TRUE(ends_with(out, "Target updated successfully.\n")) << r.run.out;
        EXPECT_EQ(reports(out), 0u) << r.run.out;
    } else {
        EXPECT_EQ(out, expected_success(r.device)) << r.run.out;
    }
    EXPECT_NE(r.summary.find("image received whole"), std::string::npos) << r.summary;
    EXPECT_EQ(r.summary.find("not understood"), std::string::npos) << r.summary;
    EXPECT_EQ(r.simulator_exit, 0) << r.summary;
}

const std::string& all_ff_hex() {
    struct File {
        std::string path;
        ~File() { std::remove(path.c_str()); }
    };
    static const File file{[] {
        const std::string p = "/tmp/zentrava-all-ff-" + std::to_string(getpid()) + ".hex";
        std::ofstream f(p);
        // 0xFF is telnet's IAC: each must go doubled through RFC 2217 and come out
        // single. Lengths 0x00FF, 0x01FF and 0x03FF hold it in their length bytes too.
        for (const unsigned length : {0x00FFu, 0x01FFu, 0x03FFu, 0x00FFu}) {
            char pair[16];
            std::snprintf(pair, sizeof pair, "%02X%02X", length >> 8, length & 0xFF);
            f << pair << std::string(2 * length, 'F');
        }
        return p;
    }()};
    return file.path;
}
