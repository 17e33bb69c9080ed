// Loaded into the program (LD_PRELOAD), makes its terminal a USB adapter with a small
// transmit FIFO (a CH340's 32 bytes) behind a driver that passes it bytes only as the
// line sends them: TIOCOUTQ counts what has not yet gone into the FIFO, so it reads
// zero while the FIFO's last bytes are still to be sent. On a pseudo-terminal, whose
// queue empties at once, a drain that counts a record's whole wire time from there
// looks as fast as one that does not.
//
//   ZENTRAVA_ADAPTER_DEVICE  the terminal (its path)
//   ZENTRAVA_ADAPTER_BAUD    the line's bit rate, 10 bits a byte (8N1)
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "line_rate_fifo.h"

namespace {

constexpr long kFifo = 32;

/// The adapter the environment names, or one that plays none.
LineRateFifo& adapter() {
    // Never destroyed: the port's threads outlive exit.
    static LineRateFifo* const a = [] {
        auto* fifo = new LineRateFifo;
        const char* path = std::getenv("ZENTRAVA_ADAPTER_DEVICE");
        const char* baud = std::getenv("ZENTRAVA_ADAPTER_BAUD");
        struct stat st {};
        if (path != nullptr && baud != nullptr && std::atol(baud) > 0 && stat(path, &st) == 0) {
            fifo->start(st.st_rdev, std::atol(baud), kFifo);
        }
        return fifo;
    }();
    return *a;
}

template <typename Fn>
Fn real_fn(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = real_fn<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t written = real(fd, buf, n);
    adapter().wrote(fd, written);
    return written;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = real_fn<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (adapter().answer(fd, request, arg)) return 0;
    return real(fd, request, arg);
}
