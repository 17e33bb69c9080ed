// The network port: a serial server reached over TCP, as RFC 2217 (telnet with
// COM-PORT-OPTION, which sets the server's line) or as a raw stream (the line is set at
// the server). Only the port's own sources (and its tests) include this.
#ifndef ZENTRAVA_SERPORT_NET_H
#define ZENTRAVA_SERPORT_NET_H

#include <chrono>
#include <string>

/// A network port's name, taken apart.
struct NetName {
    bool rfc2217 = false;  ///< else a raw stream
    std::string host;      ///< a name or an address, without an IPv6 address's brackets
    std::string port;      ///< 1 to 65535, in decimal digits
};

/// Takes `name` apart: `rfc2217://HOST:PORT` or `socket://HOST:PORT`, HOST a name, an
/// IPv4 address or an IPv6 address in brackets. False for anything else.
bool parse_net_name(const char* name, NetName& out);

/// How long the connection may take, and then RFC 2217's negotiation: long enough for
/// a server across the world, short enough that a wrong address is soon told.
constexpr std::chrono::seconds kNetConnectTimeout{10};
constexpr std::chrono::seconds kNetNegotiationTimeout{10};

#endif
