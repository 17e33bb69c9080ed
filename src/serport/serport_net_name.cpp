// The network port's names, and its opening.
#include <cstring>
#include <string>

#include "serport_net_port.h"

namespace {

// Recognises network port names by their scheme, splits them into host and port, and opens the
// connection. The name test looks at the scheme alone, so a malformed name still counts as a
// network port and fails in the opening with SP_NET_BAD_NAME.
constexpr const char* kRfc2217Scheme = "rfc2217://";
constexpr const char* kSocketScheme = "socket://";

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.' || c == '%' || host_char(c);
}

}  // namespace

bool parse_net_name(const char* name, NetName& out) {
    const bool rfc2217 = starts_with(name, kRfc2217Scheme);
    if (!rfc2217 && !starts_with(name, kSocketScheme)) return false;
    const std::string rest(name + std::strlen(rfc2217 ? kRfc2217Scheme : kSocketScheme));
    std::string host;
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        // A close below 2 means empty brackets. For "[::1]:4000", close is 4, the host "::1" and
        // colon 5.
        if (close == std::string::npos || close < 2) return false;
        host = rest.substr(1, close - 1);
        if (!std::all_of(host.begin(), host.end(), ipv6_char)) return false;
        colon = close + 1;
    } else {
        // The first colon ends an unbracketed host, so an IPv6 address without brackets fails here
        // or at the port's digit check.
        colon = rest.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        host = rest.substr(0, colon);
        if (!std::all_of(host.begin(), host.end(), host_char)) return false;
    }
    // The longest name DNS allows.
    if (host.size() > 253 || colon >= rest.size() || rest[colon] != ':') return false;
    const std::string port = rest.substr(colon + 1);
    // At most five digits, so std::stol below cannot throw.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long number = std::stol(port);
    if (number < 1 || number > 65535) return false;
    // Written only after every check, so a false return leaves `out` untouched; "0080" becomes
    // "80".
    out.rfc2217 = rfc2217;
    out.host = host;
    out.port = std::to_string(number);
    return true;
}

bool serport_net_name(const char* name) {
    return starts_with(name, kRfc2217Scheme) || starts_with(name, kSocketScheme);
}

int serport_net_open(std::unique_ptr<SerPort_Impl>& port, const char* name, int bitrate,
                     const char* mode) {
    const std::optional<LineDesc> line = describe_line(bitrate, mode);
    if (!line) return SP_ERR_INVALID_ARG;
    NetName where;
    if (!parse_net_name(name, where)) {
        net_set_error(SP_NET_BAD_NAME);
        return SP_ERR_CREATEFILE;
    }
    auto net = std::make_unique<SerPort_Net>(where.rfc2217, *line);
    // The reference outlives the move, which transfers ownership but leaves the object in place;
    // `port` must own it before open() can fail.
    SerPort_Net& opened = *net;
    port = std::move(net);
    return opened.open(where, *line);
}
