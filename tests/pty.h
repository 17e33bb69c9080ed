// A pseudo-terminal for tests: the device side is `name`, the test talks on `master`.
#ifndef ZENTRAVA_TESTS_PTY_H
#define ZENTRAVA_TESTS_PTY_H

#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

class Pty {
  public:
    /// Also keeps a descriptor of the device side, so that the line stays up between
    /// the port's opens and the test can read its settings.
    Pty() {
        char buf[128];
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0) name = buf;
    }
    ~Pty() {
        close_master();
        if (slave >= 0) close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    termios settings() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }

    int master = -1;
    int slave = -1;
    std::string name;
};

/// The terminal device a pseudo-terminal's far end is, or 0.
inline dev_t device_of(const Pty& pty) {
    struct stat st {};
    return fstat(pty.slave, &st) == 0 ? st.st_rdev : 0;
}

/// `fd` is open on `device`.
inline bool is_device(int fd, dev_t device) {
    struct stat st {};
    return device != 0 && fstat(fd, &st) == 0 && st.st_rdev == device;
}

#endif
