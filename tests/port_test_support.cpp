// The stand-ins and helpers of port_test_support.h.
#include "port_test_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The read(), ioctl(), poll(), select() and tcdrain() defined below take the place of the C
// library's for the whole program. Each finds the real call through dlsym() and consults these
// globals to decide whether to delay it, answer in its stead or pass it on. g_hold acts around a
// read() itself, g_wait_hold between a wait's report of readable input and its caller's next step.
ReadHold g_hold;
ReadHold g_wait_hold;
// Allocated and never deleted, so a thread still inside tcdrain() while the program exits finds
// the mutex and condition variable alive.
FakeAdapter& g_adapter = *new FakeAdapter;
std::atomic<dev_t> g_exclusive_elsewhere{0};

// Polls the kernel's state letter for the thread, a millisecond apart, until it sleeps or is gone;
// after 10000 looks it gives up silently. Stopped states count as running, since a thread just
// continued may not have left them yet.
void wait_while_running(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream f(path);
        const std::string stat{std::istreambuf_iterator<char>(f), {}};
        // A thread's name may itself hold a parenthesis, so the last one is sought: in "12 (a) b)
        // S 1" the state S stands two characters after it.
        const size_t name_end = stat.rfind(')');  // the state follows the name
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) return;
        const char state = stat[name_end + 2];
        if (state != 'R' && state != 'T' && state != 't') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static const ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    g_hold.at(ReadHold::before, fd);
    const ssize_t r = real(fd, buf, n);
    // Held only when bytes were taken; an end of file or an error returns at once, with errno as
    // the real call left it.
    if (r > 0) g_hold.at(ReadHold::after, fd);
    return r;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const bool faked = request == TIOCGSERIAL || request == TIOCSSERIAL || request == TIOCMGET ||
                       request == TIOCMBIS || request == TIOCMBIC || request == TIOCOUTQ;
    // Plays a terminal claimed by someone else: asking about the claim fails as unsupported, so a
    // caller finds out only by trying to make its own, which fails as busy.
    if ((request == TIOCGEXCL || request == TIOCEXCL) && is_device(fd, g_exclusive_elsewhere)) {
        errno = request == TIOCGEXCL ? ENOTTY : EBUSY;
        return -1;
    }
    if (faked && is_device(fd, g_adapter.device)) {
        std::lock_guard<std::mutex> lock(g_adapter.m);
        // A negative count hands the question to the real terminal. With outq 10 and outq_step -5,
        // successive calls answer 10, 5 and 0, and from then on the real queue is reported.
        if (request == TIOCOUTQ && g_adapter.outq < 0) return real(fd, request, arg);
        switch (request) {
            case TIOCOUTQ:
                *static_cast<int*>(arg) = g_adapter.outq;
                g_adapter.outq += g_adapter.outq_step;
                break;
            case TIOCGSERIAL: *static_cast<serial_struct*>(arg) = g_adapter.serial; break;
            case TIOCSSERIAL: g_adapter.serial = *static_cast<const serial_struct*>(arg); break;
            case TIOCMGET: *static_cast<int*>(arg) = g_adapter.modem; break;
            case TIOCMBIS: g_adapter.modem |= *static_cast<const int*>(arg); break;
            case TIOCMBIC: g_adapter.modem &= ~*static_cast<const int*>(arg); break;
        }
        return 0;
    }
    return real(fd, request, arg);
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    using PollFn = int (*)(pollfd*, nfds_t, int);
    static const PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    const int r = real(fds, n, timeout);
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
        if (fds[i].revents & POLLIN) g_wait_hold.at(ReadHold::after, fds[i].fd);
    }
    return r;
}

extern "C" int select(int n, fd_set* in, fd_set* out, fd_set* err, timeval* limit) {
    using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
    static const SelectFn real = reinterpret_cast<SelectFn>(dlsym(RTLD_NEXT, "select"));
    const int r = real(n, in, out, err, limit);
    for (int fd = 0; r > 0 && in != nullptr && fd < n; ++fd) {
        // On return the set holds just the descriptors found ready, so this tests readiness, not
        // what the caller asked to watch.
        if (FD_ISSET(fd, in)) g_wait_hold.at(ReadHold::after, fd);
    }
    return r;
}

extern "C" int tcdrain(int fd) {
    using DrainFn = int (*)(int);
    static const DrainFn real = reinterpret_cast<DrainFn>(dlsym(RTLD_NEXT, "tcdrain"));
    const auto began = Clock::now();
    const dev_t armed = g_adapter.device.load();
    if (is_device(fd, armed)) {
        std::unique_lock<std::mutex> lock(g_adapter.m);
        // Remembered so that a drain outlasting its test can tell, once released, that the adapter
        // has been armed anew.
        const unsigned long arming = g_adapter.arming;
        ++g_adapter.drains;
        g_adapter.drain_fd = fd;
        g_adapter.cv.notify_all();
        if (g_adapter.stop_in_drain) {
            // Cleared before the stop, so one arming stops the process once and later drains run
            // on.
            g_adapter.stop_in_drain = false;
            kill(getpid(), SIGSTOP);
            // After the continue, the helper comes second, as a starved thread would: the
            // waiting thread has woken past its deadline and either waits for the device
            // once more or has given up.
            wait_while_running(g_adapter.waiter);
        }
        // Also used up by one drain. The values are copied and the lock released before sleeping,
        // so that the adapter's ioctl() answers stay available to the waiting thread. With
        // answer_after at 300 ms, the drain goes on no sooner than 300 ms plus kLateAnswer after
        // the call began.
        if (g_adapter.answer_after.count() > 0) {
            const auto after = g_adapter.answer_after;
            const pid_t waiter = g_adapter.waiter;
            g_adapter.answer_after = std::chrono::milliseconds{0};
            lock.unlock();
            std::this_thread::sleep_until(began + after);
            wait_while_running(waiter);
            std::this_thread::sleep_for(FakeAdapter::kLateAnswer);
            lock.lock();
            g_adapter.late_answer_at = Clock::now();
        }
        g_adapter.cv.wait(lock, [] { return !g_adapter.hold_drain; });
        // What the descriptor names now: held past the port's close, it may be another
        // terminal's.
        struct stat st {};
        // A drain left over from an earlier arming must not count towards the present one's
        // results.
        if (g_adapter.arming == arming) {
            g_adapter.drained = fstat(fd, &st) == 0 ? st.st_rdev : 0;
            ++g_adapter.drains_ended;
            g_adapter.cv.notify_all();
        }
    }
    return real(fd);
}

// Compared field by field, as the structure also has members that are no part of the comparison,
// such as c_line; the speeds go through their accessors.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The body's result travels as an exit status, so it should stay within 0 to 199: death by a
// signal comes back as 200 plus its number, 211 for SIGSEGV (11). _exit() keeps the child from
// running the parent's exit handlers or flushing its copied output buffers.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// The order matters: once the user ID is given up, the process may no longer change its groups.
// Real, effective and saved IDs all go, so there is no way back, and the call belongs in a child
// process.
bool drop_root() {
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0;
}

// Returns fewer than n bytes when five seconds pass or the descriptor ends or fails. It never
// takes more than n, leaving the rest for the next reader.
std::vector<std::uint8_t> read_exactly(int fd, size_t n) {
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::uint8_t buf[512];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Stops when the text received so far ends with the tail, or after five seconds with whatever
// came. The match is tried between reads: "ping!" arriving in one piece does not end a wait for
// "ping".
std::string receive_until(SerPort& port, const std::string& tail) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline &&
           (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail))) {
        if (port.WaitForReads(100) <= 0) continue;
        char buf[256];
        const int n = port.Read(buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void expect_alive(SerPort& port, Pty& pty) {
    ASSERT_EQ(write(pty.master, "ping", 4), 4);
    const std::string got = receive_until(port, "ping");
    // Input left from before may precede the answer, so the last four characters are compared, or
    // the whole when it is shorter.
    EXPECT_EQ(got.substr(got.size() >= 4 ? got.size() - 4 : 0), "ping") << got;
    ASSERT_EQ(port.Write("pong", 4), 4);
    EXPECT_EQ(port.WaitForWrites(), 0);
    EXPECT_EQ(read_exactly(pty.master, 4), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));
}

int stopped_and_continued(const std::function<int(int ready)>& child,
                          const std::function<void()>& while_stopped,
                          std::chrono::milliseconds stopped_for, bool stops_itself) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        _exit(child(ready[1]));
    }
    // With the parent's copy of the write end closed, a child that dies before reporting ready
    // gives the read below an end of file instead of blocking it for good.
    close(ready[1]);
    char b;
    const bool said = read(ready[0], &b, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (said) {
        // The child is in its wait by now, or will be in it after the continue; either
        // way the byte below is there for it.
        if (!stops_itself) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(pid, SIGSTOP);
        }
        // WUNTRACED makes this return on a stop as well as on an exit. If the child has exited
        // instead, it is reaped here, the later waitpid() fails, and status keeps the value from
        // this one.
        if (waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
            while_stopped();
            std::this_thread::sleep_for(stopped_for);
            kill(pid, SIGCONT);
        }
    }
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}
