// The network port against a serial server of the test's own (fake_serial_server.h),
// which decodes what it receives by its own hand and can misbehave on cue.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "fake_serial_server.h"
#include "serport.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

Bytes every_byte_twice() {
    Bytes b;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    }
    b.insert(b.end(), {0xFF, 0xFF, 0xFF});
    return b;
}

/// Reads what arrives until `want` bytes have, or 5 s.
Bytes read_all(SerPort& port, std::size_t want) {
    Bytes got;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (got.size() < want && Clock::now() < end) {
        if (port.WaitForReads(200) <= 0) continue;
        std::uint8_t buf[512];
        const int n = port.Read(buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

/// The COM-PORT-OPTION values the server received for `command`, in order.
std::vector<Bytes> values_of(FakeSerialServer& server, std::uint8_t command) {
    std::vector<Bytes> values;
    for (const ComCommand& c : server.commands()) {
        if (c.command == command) values.push_back(c.value);
    }
    return values;
}

const Bytes kRate115200 = {0, 0x01, 0xC2, 0x00};

// Every byte, 0xFF above all, goes through whole both ways, the server's reaching the
// port in pieces that split its escapes.
TEST(NetPort, EveryByteBothWays) {
    for (bool telnet : {true, false}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "socket");
        ServerScript script;
        script.telnet = telnet;
        FakeSerialServer server(script);
        SerPort port;
        ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
        const Bytes bytes = every_byte_twice();
        ASSERT_EQ(port.Write(bytes.data(), static_cast<unsigned>(bytes.size())),
                  static_cast<int>(bytes.size()));
        ASSERT_EQ(port.WaitForWrites(), 0);
        EXPECT_TRUE(server.wait_until([&] { return server.data().size() >= bytes.size(); }));
        EXPECT_EQ(server.data(), bytes);
        server.send_data(bytes, 1);
        EXPECT_EQ(read_all(port, bytes.size()), bytes);
    }
}

// The line is set once, at Open, as asked, and given back at Close: no wait sends it
// again.
TEST(NetPort, LineSetOnceAndGivenBack) {
    FakeSerialServer server(ServerScript{});
    {
        SerPort port;
        ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
        EXPECT_EQ(server.rate(), 115200u);
        for (int i = 0; i < 20; ++i) {
            const std::uint8_t b = 'x';
            port.Write(&b, 1);
            port.WaitForWrites();
            port.WaitForReads(1);
        }
        port.PurgeAll();
        ASSERT_TRUE(server.wait_until([&] { return server.data().size() == 20; }));
        EXPECT_EQ(values_of(server, 1), (std::vector<Bytes>{{0, 0, 0, 0}, kRate115200}));
        EXPECT_EQ(values_of(server, 2), (std::vector<Bytes>{{0}, {8}}));
        EXPECT_EQ(values_of(server, 3), (std::vector<Bytes>{{0}, {1}}));
        EXPECT_EQ(values_of(server, 4), (std::vector<Bytes>{{0}, {1}}));
    }
    // The server said 19200 7E2 when asked; it gets it back.
    ASSERT_TRUE(server.wait_until([&] { return values_of(server, 1).size() == 3; }));
    EXPECT_EQ(server.rate(), 19200u);
    EXPECT_EQ(values_of(server, 2).back(), Bytes{7});
    EXPECT_EQ(values_of(server, 3).back(), Bytes{3});
    EXPECT_EQ(values_of(server, 4).back(), Bytes{2});
}

// A server that will not set the line as asked fails Open, with the reason, and is
// never used at the wrong rate.
TEST(NetPort, OpenRefused) {
    const struct {
        const char* name;
        ServerScript script;
        int error;
        int or_error;  ///< as good: a close with our bytes unread is a reset
    } cases[] = {
        {"another bit rate",
         [] {
             ServerScript s;
             s.rate_answer = 9600;
             return s;
         }(),
         SP_NET_WRONG_BITRATE, 0},
        {"COM-PORT-OPTION refused",
         [] {
             ServerScript s;
             s.refuse_com_port = true;
             return s;
         }(),
         SP_NET_REFUSED_COM_PORT, 0},
        {"binary refused",
         [] {
             ServerScript s;
             s.refuse_binary = true;
             return s;
         }(),
         SP_NET_REFUSED_BINARY, 0},
        {"a garbled answer",
         [] {
             ServerScript s;
             s.short_rate_answer = true;
             return s;
         }(),
         SP_NET_BROKEN, 0},
        {"a flood of options",
         [] {
             ServerScript s;
             s.flood = true;
             return s;
         }(),
         SP_NET_BROKEN, 0},
        {"closed at once",
         [] {
             ServerScript s;
             s.close_at_once = true;
             return s;
         }(),
         SP_NET_CLOSED, ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSerialServer server(c.script);
        SerPort port;
        errno = 0;
        EXPECT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), SP_ERR_CREATEFILE);
        const int error = errno;
        EXPECT_TRUE(error == c.error || (c.or_error != 0 && error == c.or_error)) << error;
        EXPECT_FALSE(port.isOpen());
    }
}

TEST(NetPort, ServerGoneMidTransfer) {
    for (bool telnet : {true, false}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "socket");
        ServerScript script;
        script.telnet = telnet;
        FakeSerialServer server(script);
        SerPort port;
        ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
        server.close_client();
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(port.WaitForReads(20000), SP_ERR_WAITFORSINGLEOBJECT);
        // A close with our bytes unread is a reset.
        const int error = errno;
        EXPECT_TRUE(error == SP_NET_CLOSED || error == ECONNRESET) << error;
        // The close is seen as it happens, not at the wait's end.
        EXPECT_LT(seconds_since(start), 10.0);
        errno = 0;
        const std::uint8_t b = 'x';
        port.Write(&b, 1);
        EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
        EXPECT_EQ(errno, error);
    }
}

/// The socket of this process that is connected to loopback port `port`, as the
/// kernel tells it; -1 when there is none.
int socket_to(int port) {
    DIR* dir = opendir("/proc/self/fd");
    int found = -1;
    for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found = fd;
        }
    }
    if (dir != nullptr) closedir(dir);
    return found;
}

// Each record is a write of its own: Nagle's wait for the last one's acknowledgement
// would hold every record up; and a dead server is found by keep-alive.
TEST(NetPort, SendsAtOnceAndKeepsAlive) {
    FakeSerialServer server(ServerScript{});
    SerPort port;
    ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
    const int fd = socket_to(server.port());
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
}

// What the stream took at once, the line still needs its own time to send: a drain
// reports it sent no earlier than a line of that rate could have.
TEST(NetPort, DrainKeepsTheLinesPace) {
    for (bool telnet : {true, false}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "socket");
        ServerScript script;
        script.telnet = telnet;
        FakeSerialServer server(script);
        SerPort port;
        ASSERT_EQ(port.Open(server.url().c_str(), 9600, "8N1", 32), 0);
        const Bytes bytes(480, 0xFF);  // 0.5 s at 9600 bit/s, 10 bits a byte
        const auto start = Clock::now();
        ASSERT_EQ(port.Write(bytes.data(), 480), 480);
        ASSERT_EQ(port.WaitForWrites(), 0);
        EXPECT_GE(seconds_since(start), 0.5);
    }
}

// Data the server sent before it purged is no answer to what follows the purge.
TEST(NetPort, PurgeDropsWhatTheServerSentBeforeIt) {
    ServerScript script;
    script.before_purge_answer = {'o', 'l', 'd'};
    FakeSerialServer server(script);
    SerPort port;
    ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
    ASSERT_EQ(port.PurgeReads(), 0);
    ASSERT_TRUE(server.wait_until([&] { return values_of(server, 12).size() == 1; }));
    server.send_data({'n', 'e', 'w'});
    EXPECT_EQ(read_all(port, 3), (Bytes{'n', 'e', 'w'}));
}

// A server that never says it purged is waited for a few round trips, not for ever:
// what it sends after the purge arrives.
TEST(NetPort, PurgeUnansweredIsNotWaitedForEver) {
    ServerScript script;
    script.answer_purges = false;
    FakeSerialServer server(script);
    SerPort port;
    ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
    ASSERT_EQ(port.PurgeReads(), 0);
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        server.send_data({'n'});
        arrived = port.WaitForReads(200) > 0;
    }
    EXPECT_TRUE(arrived);
}

// A server that stops taking bytes: the drain says so within its stall limit, whether
// the bytes wait in the port's queue or in the stream, unacknowledged.
TEST(NetPort, DrainOfAStuckServerEnds) {
    const struct {
        const char* name;
        unsigned bytes;
        bool small_stream;  ///< the stream's send buffer made small, so that the queue stays full
        bool asks_peer;     ///< seen only where the stream tells what the server acknowledged
    } cases[] = {{"more than the stream takes", 1 << 16, true, false},
                 {"what the stream takes", 8192, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asks_peer && !ZENTRAVA_TEST_NET_ASKS_PEER) continue;
        ServerScript script;
        script.telnet = false;
        script.deaf = true;
        FakeSerialServer server(script);
        SerPort port;
        ASSERT_EQ(port.Open(server.url().c_str(), 460800, "8N1", 32), 0);
        if (c.small_stream) {
            const int fd = socket_to(server.port());
            const int size = 4096;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        }
        const Bytes chunk(1024, 'x');
        unsigned queued = 0;
        for (int idle = 0; queued < c.bytes && idle < 20;) {
            const int n = port.Write(chunk.data(), std::min<unsigned>(1024, c.bytes - queued));
            queued += static_cast<unsigned>(std::max(n, 0));
            idle = n > 0 ? 0 : idle + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        errno = 0;
        const auto start = Clock::now();
        EXPECT_EQ(port.WaitForWrites(), SP_ERR_FLUSHFILEBUFFERS);
        EXPECT_EQ(errno, ETIMEDOUT);
        // Not before 3 s without progress, the stall limit; and not much after it: the
        // upper bound leaves a loaded machine room, and only keeps a wait that ignores
        // the limit from passing.
        EXPECT_GE(seconds_since(start), 3.0);
        EXPECT_LT(seconds_since(start), 15.0);
    }
}

TEST(NetPort, LineAndModemStateFromTheServer) {
    FakeSerialServer server(ServerScript{});
    SerPort port;
    ASSERT_EQ(port.Open(server.url().c_str(), 115200, "8N1", 32), 0);
    server.send_raw(
        {0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0, 0xFF, 0xFA, 44, 106, 0x08, 0xFF, 0xF0, '!'});
    ASSERT_EQ(read_all(port, 1), Bytes{'!'});
    EXPECT_EQ(port.GetLineState(), LINE_CTS | LINE_DSR);
    SerPort_INFO info{};
    ASSERT_EQ(port.GetComStatus(&info), 0);
    EXPECT_TRUE(info.framing);
    EXPECT_FALSE(info.parity);
    ASSERT_EQ(port.GetComStatus(&info), 0);
    EXPECT_FALSE(info.any_error);

    ServerScript raw;
    raw.telnet = false;
    FakeSerialServer raw_server(raw);
    SerPort raw_port;
    ASSERT_EQ(raw_port.Open(raw_server.url().c_str(), 115200, "8N1", 32), 0);
    errno = 0;
    EXPECT_EQ(raw_port.GetLineState(), SP_ERR_GETCOMMMODEMSTATUS);
    EXPECT_EQ(errno, SP_NET_NOT_OFFERED);
}

}  // namespace
