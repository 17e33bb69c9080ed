// The drain of the port's macOS shape, where the device cannot be asked: over the
// stand-in adapter whose queue empties at the line's pace (generic_standins.h), for
// every frame the port offers, with and without RTS/CTS flow control, after a purge,
// and for devices faster than the line's nominal rate.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "generic_standins.h"
#include "pty.h"
#include "serport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/// Hands `n` bytes to the port, however many calls that takes.
void write_all(SerPort& port, unsigned n) {
    const std::string data(n, 'U');
    for (unsigned sent = 0; sent < n;) {
        const unsigned took = static_cast<unsigned>(port.Write(data.data() + sent, n - sent));
        if (took == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sent += took;
    }
}

/// The wire time of `bytes` at `bitrate`, `frame_bits` a byte.
Seconds wire_time(unsigned bytes, int bitrate, int frame_bits = 10) {
    return Seconds(bytes * double(frame_bits) / bitrate);
}

/// The stand-in armed on `pty`, and disarmed however the test ends.
struct Armed {
    Armed(const Pty& pty, long bitrate, long fifo, int frame_bits = 10) {
        g_line.arm(pty, bitrate, fifo, frame_bits);
    }
    ~Armed() {
        g_line.disarm();
        g_dead.disarm();
    }
};

/// Reads the far end, as a peer does, for as long as it lives.
class Reader {
  public:
    explicit Reader(const Pty& pty)
        : thread_([this, fd = pty.master] {
              char buf[4096];
              while (!stop_) {
                  pollfd p{fd, POLLIN, 0};
                  if (poll(&p, 1, 10) > 0 && read(fd, buf, sizeof buf) <= 0) return;
              }
          }) {}
    ~Reader() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where the port cannot ask the device, a drain ends when the last byte has left the
// wire: not as soon as the driver's queue is empty (the FIFO still sends), not before
// the frame's every bit has gone (a parity bit, a second stop bit), and not the wire
// time of the whole record after that (each record would cost twice its time).
TEST(LineRateAdapter, ADrainEndsWhenTheLastByteHasLeftTheWire) {
    const struct {
        const char* name;
        int bitrate;
        const char* mode;
        int frame_bits;  ///< as the line sends them: the stand-in's pace
        unsigned bytes;  ///< a record
        int records;     ///< each drained before the next is written
        long fifo;
    } cases[] = {
        {"a CH340 (32-byte FIFO), 4000 bytes at 9600 bit/s", 9600, "8N1", 10, 4000, 1, 32},
        // One record's two outcomes lie 22 ms apart; two hundred of them, seconds.
        {"a CH340, 200 records of 256 bytes at 115200 bit/s", 115200, "8N1", 10, 256, 200, 32},
        {"an adapter that takes 1000 bytes into its own buffer at once, at 9600 bit/s", 9600, "8N1",
         10, 1000, 1, 4096},
        // Taken at once, so that nothing but the drain's own count tells when they are
        // sent: 10 bits a byte would end these a tenth or a sixth early.
        {"8E1: 11 bits a byte, 2000 bytes at 9600 bit/s", 9600, "8E1", 11, 2000, 1, 4096},
        {"8N2: 11 bits a byte", 9600, "8N2", 11, 2000, 1, 4096},
        {"7O2: 11 bits a byte", 9600, "7O2", 11, 2000, 1, 4096},
        {"8O2: 12 bits a byte", 9600, "8O2", 12, 2000, 1, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Armed armed(pty, c.bitrate, c.fifo, c.frame_bits);
        Reader reader(pty);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), c.bitrate, c.mode, 32), 0);
        const auto start = Clock::now();
        // How long after its record's last byte left the stand-in's wire the promptest
        // drain ended.
        Seconds best_past_wire = Seconds::max();
        for (int r = 0; r < c.records; ++r) {
            write_all(port, c.bytes);
            errno = 0;
            const int result = port.WaitForWrites();
            best_past_wire = std::min<Seconds>(best_past_wire, Clock::now() - g_line.wire_done());
            EXPECT_EQ(result, 0) << "record " << r << ": " << std::strerror(errno);
            if (result != 0) break;
        }
        const Seconds took = Clock::now() - start;
        const auto wire = wire_time(c.bytes * c.records, c.bitrate, c.frame_bits);
        // Less a byte time, for the port's and this clock's rounding of it.
        EXPECT_GE(took.count(), (wire - wire_time(1, c.bitrate, c.frame_bits)).count());
        // A drain that waits a record's wire time after the queue empties ends every
        // record at least a FIFO short of that late, load or not; a loaded machine makes
        // some drains late, never all of two hundred. Where one record is all, 2 s is a
        // loaded machine's room, and twice the wire time of the long records is beyond it.
        // A frame counted a bit too long (7 data bits as 8 keeps the drain a tenth past
        // the wire) stays under these: that shows only in time, and beyond a loaded
        // machine's room only after tens of seconds of wire, which the suite does not
        // spend on it.
        const Seconds bound =
            c.records > 1 ? wire_time(c.bytes, c.bitrate, c.frame_bits) / 2.0 : Seconds(2.0);
        EXPECT_LT(best_past_wire.count(), bound.count())
            << "the promptest of " << c.records << " drains, in " << took.count() << " s";
        port.Close();
    }
}

// With RTS/CTS the peer may stop the line for as long as it likes, and the device then
// holds its bytes: a drain waits while CTS is down, and gives up at its deadline with a
// time-out if CTS never rises, but never reports sent what the device still holds.
// While CTS is down it looks at the line at an interval, never back to back however
// little of the device's wire time is left: a CTS that stays down for minutes must not
// cost a core for minutes.
TEST(LineRateAdapter, WithRtsCtsADrainWaitsWhileCtsIsDown) {
    const struct {
        const char* name;
        unsigned bytes;
        int down_at_ms;   ///< after the write; -1: before it
        int down_for_ms;  ///< -1: it never rises
        int result;       ///< WaitForWrites
        int err;          ///< its errno, when it fails
        bool modem_lines = true;
        int up_looks = 0, down_looks = 0;  ///< CTS moved at the drain's looks instead
    } cases[] = {
        // 4.2 s of wire time, half a second of CTS down: the drain's own bound (twice the
        // wire time and half a second) leaves seconds beyond that.
        {"CTS down for half a second while the device sends", 4000, 300, 500, 0, 0},
        {"CTS down before the write and never raised", 100, -1, -1, SP_ERR_FLUSHFILEBUFFERS,
         ETIMEDOUT},
        // A byte's wire time (1 ms) is all that is left to wait for, for the half second
        // until the drain's deadline.
        {"CTS down before a write of one byte and never raised", 1, -1, -1, SP_ERR_FLUSHFILEBUFFERS,
         ETIMEDOUT},
        // The stretches around the pause are one look long; the line stood still for
        // all of the one before the rise, and sent for all of the one before the fall.
        {"CTS down just after one of the drain's looks, up just as a later one asks", 1000, 0, 0, 0,
         0, true, 5, 10},
        // The pseudo-terminal's own answer: no modem lines (ENOTTY).
        {"a driver that cannot tell CTS", 100, 0, 0, SP_ERR_FLUSHFILEBUFFERS, ENOTTY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Armed armed(pty, 9600, 4096);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
        ASSERT_EQ(port.SetFlowRtsCts(), 0);
        g_line.modem_lines = c.modem_lines;
        g_line.cts_at_looks(c.up_looks, c.down_looks);
        if (c.down_at_ms < 0) g_line.clear_to_send(false);
        const auto start = Clock::now();
        write_all(port, c.bytes);
        std::thread peer([&] {
            if (c.down_at_ms < 0 || c.down_for_ms == 0) return;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(c.down_at_ms));
            g_line.clear_to_send(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.down_for_ms));
            g_line.clear_to_send(true);
        });
        errno = 0;
        const int result = port.WaitForWrites();
        const int wait_errno = errno;
        const auto ended = Clock::now();
        peer.join();
        EXPECT_EQ(result, c.result);
        if (result == 0) {
            // Not before the stand-in's line has sent the last byte, CTS's pause included.
            EXPECT_GE(Seconds(ended - g_line.wire_done()).count(), -wire_time(1, 9600).count());
        } else {
            EXPECT_EQ(wait_errno, c.err);
            // Bounded: twice the wire time and half a second, then a last look; the rest
            // is room for a loaded machine.
            EXPECT_LT(Seconds(ended - start).count(), 10.0);
        }
        // At most a look every 10 ms, and a few more: a loaded machine only makes them
        // fewer. Asked back to back, a half second of CTS down takes hundreds.
        const Seconds took = ended - start;
        EXPECT_LE(g_line.cts_asked(), static_cast<long>(took.count() / 0.010) + 3)
            << "looks at CTS in " << took.count() << " s";
        g_line.clear_to_send(true);
        port.Close();
    }
}

// A purge throws away what the driver's queue held, and the next drain waits only for
// what can still reach the wire: the new bytes behind what the device had already
// taken, never the purged bytes' wire time (8 s here), nor less than what the device
// still sends, where its driver threw nothing away. With RTS/CTS the drain has only the
// count of what was handed to bound it, no wire end time; without, both count, and only
// a write after the purge longer than what the device kept shows the wire end time's.
TEST(LineRateAdapter, APurgeLeavesOnlyWhatTheDeviceTookToWaitFor) {
    const struct {
        const char* name;
        long fifo;
        bool purged_bytes_still_go;  ///< the device had taken them all, or none were dropped
        bool flush_drops = true;     ///< the driver's flush throws its queue away
        unsigned before = 4000;      ///< bytes written before the purge
        bool rts_cts = false;
        unsigned after = 16;  ///< bytes written after it
        double within_s = 0;  ///< the drain's longest time from the write after it; 0: any
    } cases[] = {
        // The FIFO's and the new bytes' 0.1 s, and seconds of room.
        {"a CH340: all but its 32-byte FIFO still in the driver's queue", 32, false, true, 4000,
         false, 16, 4.0},
        {"an adapter that took every byte into its own buffer", 4096, true},
        // Several Linux USB serial drivers implement no flush of their own buffer:
        // TIOCOUTQ counts as much after the flush as before it, and all of it goes. Taken
        // for thrown away, the 488 bytes it counted would end the drain a second early.
        {"a driver that flushes nothing of its own, 512 bytes in the device: 1000 bytes, 2 s, "
         "still go",
         512, true, false, 1000},
        // The purged bytes' 8.3 s would be waited for again: nothing else bounds it.
        {"a CH340 with RTS/CTS", 32, false, true, 4000, true, 16, 4.0},
        // The purged bytes' wire time before the new bytes' 4.2 s would double it; the
        // bound is the wire time of the FIFO and the new bytes, and seconds of room.
        {"a CH340, 2000 bytes written after the purge", 32, false, true, 4000, false, 2000,
         wire_time(32 + 2000, 4800).count() + 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Armed armed(pty, 4800, c.fifo);
        g_line.flush_drops(c.flush_drops);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 4800, "8N1", 32), 0);
        if (c.rts_cts) {
            ASSERT_EQ(port.SetFlowRtsCts(), 0);
        }
        write_all(port, c.before);
        // Every byte has reached the device's driver before the purge.
        const auto handed_by = Clock::now() + std::chrono::seconds(10);
        while (g_line.handed() < c.before && Clock::now() < handed_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(g_line.handed(), c.before);
        const auto purge_began = Clock::now();
        ASSERT_EQ(port.PurgeWrites(), 0);
        // What the line sends while the purge asks the driver's queue before and after
        // its flush cannot be told from what the flush threw away.
        const Seconds purge_took = Clock::now() - purge_began;
        const auto start = Clock::now();
        write_all(port, c.after);
        EXPECT_EQ(port.WaitForWrites(), 0);
        const auto ended = Clock::now();
        EXPECT_GE(Seconds(ended - g_line.wire_done()).count(),
                  -(wire_time(1, 4800) + purge_took).count());
        if (c.within_s > 0) {
            EXPECT_LT(Seconds(ended - start).count(), c.within_s);
        }
        port.Close();
    }
}

// A device that takes bytes far faster than the line's nominal rate (a board with native
// USB) has sent everything long before that rate says: the drain waits, once the
// terminal's queue is empty, at most the wire time of a full device buffer (4 KiB, 4.3 s
// at 9600 bit/s), never the nominal wire time of all that was written (20.8 s); and the
// next drain no longer than the wire time of what was handed since (16 bytes), never the
// rest of that nominal time nor a buffer's. With RTS/CTS too, where only the count of
// what was handed bounds the wait: more than a buffer's worth of it (10.4 s at 19200
// bit/s) would be waited for again once the device has sent it all.
TEST(LineRateAdapter, AFastDeviceIsWaitedForAtMostABuffersWireTime) {
    const struct {
        const char* name;
        int bitrate;
        bool rts_cts;
    } cases[] = {
        {"no flow control, 9600 bit/s", 9600, false},
        {"RTS/CTS, 19200 bit/s", 19200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Armed armed(pty, 10 * c.bitrate, 32);
        Reader reader(pty);
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), c.bitrate, "8N1", 32), 0);
        if (c.rts_cts) {
            ASSERT_EQ(port.SetFlowRtsCts(), 0);
        }
        const auto start = Clock::now();
        write_all(port, 20000);
        EXPECT_EQ(port.WaitForWrites(), 0);
        const auto ended = Clock::now();
        EXPECT_GE(Seconds(ended - g_line.wire_done()).count(),
                  -wire_time(1, 10 * c.bitrate).count());
        const Seconds device_sent = g_line.wire_done() - start;
        // Seconds of room beyond a buffer's wire time; seconds short of the nominal one.
        EXPECT_LT(Seconds(ended - start).count(),
                  device_sent.count() + wire_time(4096, c.bitrate).count() + 3.0);

        const auto again = Clock::now();
        ASSERT_EQ(port.Write("16 bytes of data", 16), 16);
        EXPECT_EQ(port.WaitForWrites(), 0);
        // 17 ms of wire time or less, and seconds of room short of a buffer's.
        EXPECT_LT(Seconds(Clock::now() - again).count(), 2.0);
        port.Close();
    }
}

// A line that dies while the port waits out the device's wire time ends the wait at
// once with the system's reason, not seconds later when the wire time is up: with or
// without RTS/CTS. The line dies only once the drain has asked the terminal's queue, so
// the wait for the port's own queue is over and only the drain's own check can see the
// death.
TEST(LineRateAdapter, ALineThatDiesDuringTheWaitEndsItAtOnce) {
    for (const bool rts_cts : {false, true}) {
        SCOPED_TRACE(rts_cts ? "RTS/CTS" : "no flow control");
        Pty pty;
        Armed armed(pty, 9600, 4096);  // it takes every byte at once: 4.3 s to send
        SerPort port;
        ASSERT_EQ(port.Open(pty.name.c_str(), 9600, "8N1", 32), 0);
        if (rts_cts) {
            ASSERT_EQ(port.SetFlowRtsCts(), 0);
        }
        write_all(port, 4096);
        Clock::time_point died{};
        bool queue_asked = false;
        std::thread unplug([&] {
            const auto by = Clock::now() + std::chrono::seconds(10);
            while (g_line.outq_asked() == 0 && Clock::now() < by) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            queue_asked = g_line.outq_asked() > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            died = Clock::now();
            g_dead.arm(pty, ENXIO);
        });
        errno = 0;
        EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
        EXPECT_EQ(errno, ENXIO);
        const auto ended = Clock::now();
        unplug.join();
        EXPECT_TRUE(queue_asked) << "the line died before the drain's own wait began";
        EXPECT_EQ(g_line.handed(), 4096) << "the port's queue was not empty when the line died";
        EXPECT_LT(Seconds(ended - died).count(), 2.0) << "seconds after it died";
        g_dead.disarm();
        port.Close();
    }
}

}  // namespace
