// A real serial server (ser2net) in front of the target simulator, and the network
// pieces the tests put between the program and it: a relay that delays every chunk, a
// listener that never speaks.
#ifndef ZENTRAVA_TESTS_SER2NET_SUPPORT_H
#define ZENTRAVA_TESTS_SER2NET_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

/// Whether ser2net is on PATH.
bool ser2net_installed();

/// A loopback port nobody listens on now (the system's pick for 127.0.0.1:0).
int free_port();

/// ser2net serving one device on a free loopback port, run in the foreground from a
/// configuration made for it in a scratch folder. The destructor kills and reaps it and
/// removes the folder.
class Ser2net {
  public:
    enum class Accepter { rfc2217, raw };
    /// Serves `device` at `baud` 8N1 through `accepter`; running() says whether it
    /// listens, why() why not.
    Ser2net(Accepter accepter, const std::string& device, long baud);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    /// The program's device name for it: rfc2217:// or socket://, then 127.0.0.1:PORT.
    std::string url() const;
    /// Kills it at once (SIGKILL), as a server that crashes or loses power.
    void kill_now();
    /// What it logged, and how many bytes it has written to the device: where an
    /// upload stops, that tells a record that ser2net held from one that the device
    /// was given and did not answer.
    std::string log() const;

  private:
    bool start(const std::string& device, long baud);
    void stop();

    Accepter accepter_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string why_;
};

/// A TCP relay on a free loopback port to `to_port`: every chunk read on one side is
/// written to the other `delay` later, both ways, in order. Stopped and joined by the
/// destructor.
class DelayRelay {
  public:
    DelayRelay(int to_port, std::chrono::milliseconds delay);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;
    int port() const { return port_; }

  private:
    void accept_loop();
    void forward(int from, int to);

    int to_port_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> forwarders_;  ///< the acceptor's own, joined by it
    std::vector<int> sockets_;             ///< likewise
};

/// A TCP port that takes connections (the system completes them) and never says a
/// word: a plain server, no telnet. Closed by the destructor.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

/// One upload through ser2net that must succeed, the simulator judging the line at
/// the upload's bit rate.
struct ServedUpload {
    const char* name;
    Ser2net::Accepter accepter;
    long server_baud;  ///< the line as ser2net opens it
    long upload_baud;  ///< the program's, which the simulator listens at
    bool all_ff;       ///< a firmware whose data bytes are all 0xFF, else the sample
    bool relay;        ///< 20 ms added each way between the program and ser2net
    bool core;         ///< also run by the other builds (Windows under Wine, generic)
};

/// Names the case in test output.
inline void PrintTo(const ServedUpload& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ServedUpload>& served_uploads();

/// The program's command: firmware file, device, bit rate.
using ProgramCommand = std::vector<std::string> (*)(const std::string& firmware,
                                                    const std::string& device, long baud);

struct ServedResult {
    std::string device;  ///< the name the program was given
    ProgramResult run;
    std::string summary;
    int simulator_exit = 0;
    std::string setup_failure;  ///< why the server could not be started; "" when it was
};

/// Runs `c` with a simulator and a server of its own.
ServedResult upload_served(const ServedUpload& c, ProgramCommand program);

/// Judges `r`, its output given as `out` (the Windows program's with LF line ends).
void expect_served(const ServedUpload& c, const ServedResult& r, const std::string& out);

/// A firmware file whose records' data bytes are all 0xFF, their lengths holding
/// 0xFF bytes too; written once, removed at exit.
const std::string& all_ff_hex();

#endif
