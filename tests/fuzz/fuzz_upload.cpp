// A whole upload over the scripted line, with the target's answers and their timing
// taken from the input. Whatever the target does, the upload ends in bounded virtual
// time with success or one of its known messages; what the host sent is whole records
// of the image in order, any repetition being of the record just sent; and no
// progress line shows more than 100 %.
//
// Input: one byte choosing the image, the timeout and whether the line dies; if it
// does, one byte for when (x 20 ms after the settle); then reactions. Each time the
// host puts bytes on the wire, the target takes the next reaction: a count of
// deliveries (low 2 bits), each a delay byte (x 10 ms), a length byte (low 4 bits) and
// that many bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../scripted_port.h"
#include "zentrava.h"

namespace {

std::vector<Bytes> g_images[4];
std::string g_files[4];

Bytes record(unsigned length, std::uint8_t fill) {
    Bytes r{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    r.insert(r.end(), length, fill);
    return r;
}

void write_image(int i, const std::vector<Bytes>& records) {
    g_images[i] = records;
    char name[] = "/tmp/zentrava-fuzz-XXXXXX";
    close(mkstemp(name));
    g_files[i] = name;
    std::ofstream f(name);
    char pair[3];
    for (const Bytes& r : records) {
        for (std::uint8_t b : r) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            f << pair;
        }
    }
}

class Reader {
  public:
    Reader(const std::uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool more() const { return i_ < n_; }
    std::uint8_t next() { return i_ < n_ ? d_[i_++] : 0; }

  private:
    const std::uint8_t* d_;
    size_t n_, i_ = 0;
};

/// The host's bytes after "x@#" must be records of the image: each the one before it
/// again, or the next one.
void check_wire(const Bytes& wire, const std::vector<Bytes>& image) {
    const Bytes head{'x', '@', '#'};
    if (wire.size() <= 3) {
        if (!std::equal(wire.begin(), wire.end(), head.begin())) std::abort();
        return;
    }
    if (!std::equal(head.begin(), head.end(), wire.begin())) std::abort();
    size_t pos = 3;
    long current = -1;
    while (pos < wire.size()) {
        long next = current < 0 ? 0 : current;
        bool matched = false;
        for (long candidate : {next, current + 1}) {
            if (candidate < 0 || candidate >= static_cast<long>(image.size())) continue;
            const Bytes& r = image[candidate];
            if (wire.size() - pos >= r.size() &&
                std::equal(r.begin(), r.end(), wire.begin() + pos)) {
                pos += r.size();
                current = candidate;
                matched = true;
                break;
            }
        }
        if (!matched) std::abort();
    }
}

void remove_images() {
    for (const std::string& f : g_files) std::remove(f.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer ends a timed run with exit(): the images go with it.
    std::atexit(remove_images);
    write_image(0, {record(2, 0x11), record(0, 0), record(5, 0x22)});
    write_image(1, {});
    write_image(2, {record(4999, 0x33), record(1, 0x44)});
    write_image(3, {record(1, 0x55), record(1, 0x66), record(1, 0x77), record(1, 0x88)});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Reader in(data, size);
    const std::uint8_t choice = in.next();
    const int image = choice & 3;
    const int timeout = (choice >> 2) % 8;  // 0..7 s: one to three attempts' time

    ScriptedLine& line = ScriptedLine::get();
    line.reset();
    quit = false;
    if (choice & 0x80) line.hang_up_at_ms = 5000 + in.next() * 20L;
    long deliveries = 0, reactions = 0;
    line.target = [&](const Bytes&) {
        ++reactions;
        const int count = in.next() & 3;
        for (int k = 0; k < count && in.more(); ++k) {
            const long delay = in.next() * 10L;
            const int length = in.next() & 15;
            Bytes b;
            for (int j = 0; j < length; ++j) b.push_back(in.next());
            line.send(delay, b);
            ++deliveries;
        }
    };

    const UploadOutput upload = upload_captured(g_files[image].c_str(), 115200, timeout);
    const std::string& error = upload.error;

    const char* known[] = {"",
                           "Target is not responding.",
                           "Target is not in sync... aborting.",
                           "CRC error... file damaged.",
                           "WaitForReads(): WIN32 WaitForSingleObject() failed: Input/output error",
                           "WaitForWrites(): WIN32 FlushFileBuffers() failed: Input/output error",
                           "PurgeReads(): WIN32 PurgeComm() failed: Input/output error",
                           "PurgeAll(): WIN32 PurgeComm() failed: Input/output error"};
    bool ok = false;
    for (const char* k : known) ok |= error == k;
    if (!ok || line.is_open) std::abort();
    // Every wait without an answer costs at most 2000 ms; every delivery, at most 2550 ms
    // more; the fixed pauses 6250 ms and a pause's 50 ms each byte.
    const long bound = 6250 + 2000L * (4 + reactions) + 2600L * deliveries + 50L * 16 * deliveries;
    if (line.now_ms > bound) std::abort();
    check_wire(line.received_by_target, g_images[image]);

    std::istringstream lines(upload.out);
    std::string l;
    while (std::getline(lines, l)) {
        int percent = 0;
        if (std::sscanf(l.c_str(), "Transferring... %d%% done.", &percent) == 1 && percent > 100) {
            std::abort();
        }
    }
    line.target = nullptr;
    return 0;
}
