// Runs programs as a user would and collects what they print.
#ifndef ZENTRAVA_TESTS_RUN_PROGRAM_H
#define ZENTRAVA_TESTS_RUN_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
    std::string out;                                ///< standard output
    int exit_code;                                  ///< 0..255, or 128 + signal number when killed
    double cpu_seconds = 0;                         ///< user and system time it used
    long max_rss_kib = 0;                           ///< its peak resident memory
    double wall_seconds = 0;                        ///< from start to exit
    std::chrono::steady_clock::time_point ended{};  ///< when it was seen to end
};

/// A child process with its standard output on a pipe; standard input and error on
/// /dev/null. The destructor kills and reaps it if it still runs.
class Process {
  public:
    Process(const std::string& path, const std::vector<std::string>& args);
    /// `command`: the program, then its arguments.
    explicit Process(const std::vector<std::string>& command)
        : Process(command.front(), {command.begin() + 1, command.end()}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// The next line of output (without its newline), or false at the end of the
    /// output or after `limit`.
    bool read_line(std::string& line, std::chrono::milliseconds limit);
    /// Everything printed so far, lines returned by read_line included.
    const std::string& output() const { return out_; }
    void signal(int sig);
    pid_t pid() const { return pid_; }
    /// Whether its output has ended (it closed it, or it ended).
    bool output_ended() const { return fd_ < 0; }
    /// Stops reading its output, as `| head` does once it has enough.
    void close_output();
    /// Reads to the end of the output and reaps the process, killing it after `limit`.
    ProgramResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  private:
    bool fill(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    int fd_ = -1;
    std::string out_;
    size_t consumed_ = 0;
};

/// Runs `path` with `args` to its end.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args);

#endif
