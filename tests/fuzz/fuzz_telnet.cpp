// Whatever a server sends, split anyhow: the telnet client neither crashes nor grows
// without bound, answers at most once per option command, and hands on as data exactly
// the data bytes among the commands. The input's first byte sets the pieces' size, its
// second whether the rest is a server's stream as it is or data to be framed with
// commands between its bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serport_telnet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes feed(telnet::Client& client, const Bytes& stream, std::size_t piece, Bytes& reply) {
    Bytes data;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        client.feed(stream.data() + at, n, data, reply);
        // An answer of three bytes at the most to an option command, which takes three.
        if (reply.size() > at + n) std::abort();
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = input[0] % 16 + 1;
    const Bytes rest(input + 2, input + size);
    telnet::Client client;
    Bytes reply;
    client.start(reply);
    reply.clear();
    if (input[1] % 2 == 0) {
        const Bytes data = feed(client, rest, piece, reply);
        if (data.size() > rest.size()) std::abort();
        return 0;
    }
    // The data framed as a server would: escaped, an option offered first, and commands
    // after every byte that is a letter (a NOP, a subnegotiation holding an IAC).
    Bytes stream = {255, 251, 3};
    for (std::uint8_t b : rest) {
        telnet::escape(&b, 1, stream);
        if (b >= 'a' && b <= 'z') {
            stream.insert(stream.end(), {255, 241, 255, 250, 44, 107, 255, 255, 255, 240});
        }
    }
    if (feed(client, stream, piece, reply) != rest || client.broken()) std::abort();
    return 0;
}
