/*
 * Starts a child with fork and execvp, gathers what it prints through a pipe, and turns its end
 * into a ProgramResult. Both read_line and wait draw on fill, which appends to one buffer, so
 * lines already handed out still appear in the final result. A descriptor of -1 marks the output
 * as ended, and a pid of -1 marks the child as reaped.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using Clock = std::chrono::steady_clock;

Process::Process(const std::string& path, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        dup2(out[1], 1);
        close(out[0]);
        execvp(path.c_str(), argv.data());
        // Reached only if execvp fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this write end, read could never report the end of the output.
    close(out[1]);
    fd_ = out[0];
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

// False means either time-out or end of output; only the latter, or a read error, sets fd_ to -1.
bool Process::fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Process::read_line(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The search starts past the lines already returned. A last line without a newline is
        // never returned here, but stays in out_.
        const size_t nl = out_.find('\n', consumed_);
        if (nl != std::string::npos) {
            line = out_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left)) return false;
    }
}

void Process::close_output() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Process::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

ProgramResult Process::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Draining comes before reaping, since a child blocked on a full pipe would never exit.
    while (fd_ >= 0 && Clock::now() < deadline) {
        fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    int status = 0;
    rusage usage{};
    // Its output may be closed (by it, or by close_output) while it still runs: the
    // limit holds for its exit too.
    pid_t reaped = 0;
    while ((reaped = wait4(pid_, &status, WNOHANG, &usage)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &usage);
    }
    // The destructor must not signal this pid again: once reaped, the system may reuse it.
    pid_ = -1;
    // A child killed at the limit gives 128 + 9 = 137.
    ProgramResult r{out_, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                    usage.ru_stime.tv_usec / 1e6;
    r.max_rss_kib = usage.ru_maxrss;
    r.ended = Clock::now();
    r.wall_seconds = std::chrono::duration<double>(r.ended - started_).count();
    return r;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args) {
    Process p(path, args);
    return p.wait();
}
