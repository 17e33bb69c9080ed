// make_firmware: writes a firmware file (hex text) of records with varied sizes.
//
//   make_firmware RECORDS MIN MAX [SEED]
//
// Each record is a 16-bit big-endian length L, MIN <= L <= MAX, and L pseudo-random
// bytes; the same arguments always give the same file. The text is one line of
// upper-case digit pairs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: make_firmware RECORDS MIN MAX [SEED]\n");
        return 1;
    }
    const long records = std::atol(argv[1]);
    const long min = std::atol(argv[2]);
    const long max = std::atol(argv[3]);
    // 64 bits on every system, so that a seed gives the same file everywhere.
    std::uint64_t state = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (records < 0 || min < 0 || max < min || max > 65535) {
        std::fprintf(stderr, "make_firmware: need RECORDS >= 0 and 0 <= MIN <= MAX <= 65535\n");
        return 1;
    }
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(state >> 33);
    };
    for (long r = 0; r < records; ++r) {
        const unsigned length = static_cast<unsigned>(min + next() % (max - min + 1));
        std::printf("%02X%02X", length >> 8, length & 0xFF);
        for (unsigned i = 0; i < length; ++i) std::printf("%02X", next() & 0xFF);
    }
    std::printf("\n");
    return 0;
}
