// Telnet's framing as the network port's client reads and writes it, and the network
// port's names: what a server's bytes, split anyhow, may and may not reach the upload as.
#include "serport_telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serport_net.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using telnet::Client;

/// Feeds `stream` in pieces of `piece` bytes; the data the client handed on.
Bytes feed_in_pieces(Client& client, const Bytes& stream, std::size_t piece,
                     Bytes* reply = nullptr) {
    // Both buffers live across the whole loop and feed() adds to them, so the result is what all
    // pieces gave together. The return value is dropped; a caller that cares asks broken()
    // afterwards.
    Bytes data, replies;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        client.feed(stream.data() + at, n, data, replies);
    }
    if (reply != nullptr) *reply = replies;
    return data;
}

// Only 0xFF is doubled: the three in the input turn 6 bytes into 9. 0xF0 closes a subnegotiation
// only behind a 0xFF, so as plain data it stays single.
TEST(Telnet, EscapeDoublesEveryIac) {
    const Bytes data = {0x00, 0xFF, 0x41, 0xFF, 0xFF, 0xF0};
    Bytes out;
    telnet::escape(data.data(), data.size(), out);
    EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
}

// Commands and subnegotiations among the data, split at every point a TCP segment
// could end: the data comes out whole, and nothing of the commands with it.
TEST(Telnet, CommandsNeverReachTheDataHoweverSplit) {
    const Bytes stream = {
        'a',  0xFF, 0xFF, 'b',                                          // a data 0xFF
        0xFF, 0xF1,                                                     // NOP
        'c',  0xFF, 0xFB, 0x01,                                         // WILL ECHO
        0xFF, 0xFA, 44,   107,  0x30, 0xFF, 0xF0,                       // NOTIFY-MODEMSTATE
        0xFF, 0xFA, 44,   101,  0,    0,    0xFF, 0xFF, 0, 0xFF, 0xF0,  // a rate holding an IAC
        0xFF, 0xFF, 0xFF, 0xFF, 'd',
    };
    const Bytes expected = {'a', 0xFF, 'b', 'c', 0xFF, 0xFF, 'd'};
    // With pieces of 1 every byte boundary is a split; at the full 33 bytes there is none. A new
    // client each time keeps one split's state out of the next.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Client client;
        EXPECT_EQ(feed_in_pieces(client, stream, piece), expected);
        EXPECT_FALSE(client.broken());
        EXPECT_EQ(client.modem_state(), 0x30);
        // The rate is four bytes, highest first, and its 0xFF travels doubled: 0, 0, 0xFF 0xFF, 0
        // is read as 00 00 FF 00, which is 0xFF00. Left doubled, it would make five bytes.
        EXPECT_EQ(client.answer_value(telnet::SET_BAUDRATE), 0xFF00u);
    }
}

// In these streams 0xFB is WILL, 0xFC WONT, 0xFD DO and 0xFE DONT, each followed by its option. A
// repeat gets no second reply: WILL 1 three times gets one DONT 1.
TEST(Telnet, OptionsAnsweredOnceEach) {
    const struct {
        const char* name;
        Bytes stream;
        Bytes reply;
    } cases[] = {
        {"our requests' answers need no answer",
         {0xFF, 0xFD, 0, 0xFF, 0xFB, 0, 0xFF, 0xFD, 44},
         {}},
        {"an offer refused once, however often made",
         {0xFF, 0xFB, 1, 0xFF, 0xFB, 1, 0xFF, 0xFB, 1},
         {0xFF, 0xFE, 1}},
        {"a request refused once", {0xFF, 0xFD, 24, 0xFF, 0xFD, 24}, {0xFF, 0xFC, 24}},
        {"suppress-go-ahead taken", {0xFF, 0xFB, 3, 0xFF, 0xFD, 3}, {0xFF, 0xFD, 3, 0xFF, 0xFB, 3}},
        {"binary withdrawn after it was agreed", {0xFF, 0xFB, 0, 0xFF, 0xFC, 0}, {0xFF, 0xFE, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // The client's opening requests go to a buffer of their own, so reply holds only what the
        // stream provoked. start() has to come first: the first case's bytes count as answers only
        // because the client has asked.
        Bytes start;
        client.start(start);
        Bytes reply;
        feed_in_pieces(client, c.stream, c.stream.size(), &reply);
        EXPECT_EQ(reply, c.reply);
    }
}

// A server that is no RFC 2217 server, or a broken one, is found out, and its bytes
// never pass for data or for an answer.
TEST(Telnet, BrokenServers) {
    Bytes overlong = {0xFF, 0xFA, 44};
    overlong.insert(overlong.end(), telnet::kMaxSubnegotiation, 'x');
    Bytes flood;
    // The <= makes one command more than the limit. Even turns send WONT and odd ones WILL, so no
    // command merely repeats the one before it.
    for (unsigned i = 0; i <= telnet::kMaxOptionCommands; ++i) {
        flood.insert(flood.end(), {0xFF, static_cast<std::uint8_t>(i % 2 ? 0xFB : 0xFC), 77});
    }
    const struct {
        const char* name;
        // The two short answers fail by their size: a bit rate takes four bytes, a data size one.
        // In the last stream 0xFF 0xFB stands where only a doubled 0xFF or the closing 0xFF 0xF0
        // may.
        Bytes stream;
    } cases[] = {
        {"a subnegotiation that never ends", overlong},
        {"a flood of option commands", flood},
        {"a bit rate answer of two bytes", {0xFF, 0xFA, 44, 101, 0x25, 0x80, 0xFF, 0xF0}},
        {"a data size answer of none", {0xFF, 0xFA, 44, 102, 0xFF, 0xF0}},
        {"a command inside a subnegotiation", {0xFF, 0xFA, 44, 101, 0xFF, 0xFB, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Bytes data, reply;
        EXPECT_FALSE(client.feed(c.stream.data(), c.stream.size(), data, reply));
        EXPECT_TRUE(client.broken());
        // Being broken is final: even a plain letter is turned away afterwards, and the check on
        // data covers both calls.
        const Bytes after = {'z'};
        EXPECT_FALSE(client.feed(after.data(), after.size(), data, reply));
        EXPECT_TRUE(data.empty());
    }
}

// Only the answer 112 with value 1 ends the discarding. The one with value 2 comes first and must
// not, so the 's' behind it is dropped along with "old" and the doubled 0xFF.
TEST(Telnet, PurgeDropsTheDataThatCameBeforeItsAnswer) {
    Client client;
    client.discard_until_purged();
    const Bytes stream = {'o',  'l',  'd',  0xFF, 0xFF, 0xFF, 0xFA, 44,   112, 2,   0xFF,
                          0xF0,  // the transmit buffer's: no end
                          's',  0xFF, 0xFA, 44,   112,  1,    0xFF, 0xF0, 'n', 'e', 'w'};
    EXPECT_EQ(feed_in_pieces(client, stream, 1), (Bytes{'n', 'e', 'w'}));
    EXPECT_FALSE(client.discarding());
}

// The scheme decides rfc2217, the brackets around an IPv6 address are taken off while its zone
// stays, and the port is kept as text without leading zeros: 007 becomes 7.
TEST(NetName, Accepted) {
    const struct {
        const char* name;
        bool rfc2217;
        const char* host;
        const char* port;
    } cases[] = {
        {"rfc2217://localhost:7000", true, "localhost", "7000"},
        {"socket://192.168.0.7:4001", false, "192.168.0.7", "4001"},
        {"rfc2217://[::1]:2217", true, "::1", "2217"},
        {"rfc2217://[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
        {"socket://board-7.lab.example:65535", false, "board-7.lab.example", "65535"},
        {"rfc2217://h:007", true, "h", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetName n;
        ASSERT_TRUE(parse_net_name(c.name, n));
        EXPECT_EQ(n.rfc2217, c.rfc2217);
        EXPECT_EQ(n.host, c.host);
        EXPECT_EQ(n.port, c.port);
    }
}

TEST(NetName, Refused) {
    const std::string overlong = "rfc2217://" + std::string(254, 'a') + ":7000";
    // Ports 0 and 65536 lie just outside the range whose ends, 1 and 65535, are accepted above.
    // The long run of nines is more than 64 bits hold and must not wrap into that range.
    const char* cases[] = {
        "rfc2217://",          "rfc2217://host",      "rfc2217://host:",
        "rfc2217://:7000",     "rfc2217://host:0",    "rfc2217://host:65536",
        "rfc2217://host:-1",   "rfc2217://host:+80",  "rfc2217://host:99999999999999999999",
        "rfc2217://[::1",      "rfc2217://[::1]",     "rfc2217://[]:7000",
        "rfc2217://::1:7000",  "rfc2217://host:70/x", "rfc2217://us er@host:7000",
        "socket://host:7000 ", "socket:// host:7000", "rfc2217://host:7000:1",
        "RFC2217://host:7000", "telnet://host:23",    overlong.c_str(),
    };
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        NetName n;
        EXPECT_FALSE(parse_net_name(name, n));
    }
}

}  // namespace
