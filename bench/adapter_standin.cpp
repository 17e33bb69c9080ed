// Loaded into the program (LD_PRELOAD), makes its terminal a USB adapter with a small
// transmit FIFO (a CH340's 32 bytes) behind a driver that passes it bytes only as the
// line sends them: TIOCOUTQ counts what has not yet gone into the FIFO, so it reads
// zero while the FIFO's last bytes are still to be sent. On a pseudo-terminal, whose
// queue empties at once, a drain that counts a record's whole wire time from there
// looks as fast as one that does not.
//
//   ZENTRAVA_ADAPTER_DEVICE  the terminal (its path)
//   ZENTRAVA_ADAPTER_BAUD    the line's bit rate, 10 bits a byte
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "line_rate_fifo.h"

namespace {

constexpr long kFifo = 32;

struct Adapter : LineRateFifo {
    dev_t device = 0;

    Adapter() {
        const char* path = std::getenv("ZENTRAVA_ADAPTER_DEVICE");
        const char* baud = std::getenv("ZENTRAVA_ADAPTER_BAUD");
        struct stat st {};
        if (path == nullptr || baud == nullptr || std::atol(baud) <= 0 || stat(path, &st) != 0) {
            return;
        }
        start(std::atol(baud), kFifo);
        device = st.st_rdev;
    }
    bool is_it(int fd) const {
        struct stat st {};
        return device != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    }
};

Adapter& adapter() {
    static Adapter* const a = new Adapter;  // never destroyed: the port's threads outlive exit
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
    if (written > 0 && adapter().is_it(fd)) adapter().handed(written);
    return written;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = real_fn<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && adapter().is_it(fd)) {
        *static_cast<int*>(arg) = adapter().queued();
        return 0;
    }
    return real(fd, request, arg);
}
