// The network port's class, shared by its files: serport_net.cpp (the stream, the
// queues, the I/O thread, the drain), serport_net_rfc2217.cpp (the line's settings and
// controls through RFC 2217) and serport_net_name.cpp (the names, and the port's
// opening). Only these include it.
#ifndef ZENTRAVA_SERPORT_NET_PORT_H
#define ZENTRAVA_SERPORT_NET_PORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "serport_impl.h"
#include "serport_net.h"
#include "serport_net_sys.h"
#include "serport_os.h"
#include "serport_ring.h"
#include "serport_telnet.h"

/// Each setting's request to the server, a value of 0 asking for the present one.
struct LineSettings {
    std::uint32_t bitrate = 0;
    std::uint8_t data_size = 0, parity = 0, stop_size = 0, flow = 0;
};

/// Appends the requests for `s` (COM-PORT-OPTION's SET commands) to `out`.
void put_settings(const LineSettings& s, std::vector<std::uint8_t>& out);
/// What RFC 2217 asks for `line`: its bit rate and frame, flow control off.
LineSettings settings_for(const LineDesc& line);

class SerPort_Net : public SerPort_Impl {
  public:
    SerPort_Net(bool rfc2217, const LineDesc& line)
        : rfc2217_(rfc2217),
          byte_time_(std::chrono::duration_cast<NetClock::duration>(std::chrono::nanoseconds(
              1000000000LL * (1 + line.data_bits + line.stop_bits + (line.parity != Parity::none)) /
              line.bitrate))) {}
    ~SerPort_Net() override;

    int open(const NetName& name, const LineDesc& line);

    unsigned write(const std::uint8_t* data, unsigned len) override;
    unsigned read(std::uint8_t* buf, unsigned len) override;
    unsigned pending() override { return rx_.count(); }
    int wait_reads(int timeout_ms) override;
    int wait_writes() override;
    int purge(bool tx, bool rx) override;
    int modem(ModemLine line, bool on) override;
    int flow(int mode) override;
    int send_break() override;
    int line_state() override;
    int com_status(SerPort_INFO& info) override;

  private:
    struct Queue : ByteRing {
        std::mutex lock;
    };

    void run();
    bool receive_some();
    bool send_some();
    bool output_waiting();
    void control(const std::vector<std::uint8_t>& bytes);
    int control_command(std::uint8_t command, std::uint8_t value);
    void fail(int code);
    void changed();
    int negotiate(const LineDesc& line);
    template <typename Done>
    bool pump_until(Done done, NetClock::time_point deadline);
    int wait_for_queue();
    int wait_for_server();
    int failed(int sp_error) const {
        net_set_error(failure_);
        return sp_error;
    }

    const bool rfc2217_;
    const NetClock::duration byte_time_;
    NetStream stream_;
    Queue tx_, rx_;

    /// The telnet client and the receiving end of the stream: one reader at a time, the
    /// thread's or a wait's last look.
    std::mutex receive_lock_;
    telnet::Client telnet_;
    NetClock::time_point purge_deadline_{};

    /// The sending end: one writer at a time, so that telnet's commands and the data
    /// go out whole and in order.
    std::mutex send_lock_;
    std::vector<std::uint8_t> control_;  ///< telnet commands waiting to go
    std::vector<std::uint8_t> wire_;     ///< bytes on their way, as the stream carries them
    std::size_t wire_sent_ = 0;
    unsigned wire_data_ = 0;            ///< data bytes in wire_, for the line's pace
    NetClock::time_point line_free_{};  ///< when the line has sent all handed so far
    /// When the stream last took a byte; read without the lock by a drain, which holds
    /// the waits' lock while the sender may want it.
    std::atomic<NetClock::rep> last_progress_{0};
    std::atomic<bool> sending_{false};  ///< wire_ holds bytes not yet sent
    std::atomic<bool> suspended_{false};

    /// Every wait below sleeps on this, and everything it waits for notifies it.
    std::mutex wait_lock_;
    std::condition_variable changed_;

    std::atomic<bool> stop_{false};
    std::atomic<int> failure_{0};
    std::thread thread_;
    LineSettings found_;  ///< the server's line as Open found it
    bool negotiated_ = false;
    NetClock::duration round_trip_{};
};

template <typename Done>
inline bool SerPort_Net::pump_until(Done done, NetClock::time_point deadline) {
    while (failure_ == 0) {
        if (!send_some() || !receive_some()) return false;
        if (done()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now());
        if (left.count() <= 0) return done();
        if (!stream_.wait(true, sending_,
                          static_cast<int>(std::min<long long>(left.count(), 100)))) {
            fail(net_last_error());
        }
    }
    return false;
}

#endif
