// The front end and the upload: everything above the serial port.
#ifndef ZENTRAVA_ZENTRAVA_H
#define ZENTRAVA_ZENTRAVA_H

#include <atomic>
#include <exception>

/// A failure the upload detects itself. The text has static storage and is not owned.
class GenericException : public std::exception {
  public:
    explicit GenericException(const char* text) noexcept : text_(text) {}
    const char* what() const noexcept override { return text_; }

  private:
    const char* text_;
};

/// Set by an interrupt (Ctrl+C, a termination request, a hang-up of the terminal);
/// never cleared. The upload looks at it at fixed check points and then ends with
/// "Terminated by user!", so the port is closed and restored on the way out.
extern std::atomic<bool> quit;
static_assert(std::atomic<bool>::is_always_lock_free, "quit is written from a signal handler");

/// Prints an empty line, the banner line and an empty line.
void display_copyright();
/// Prints the usage text.
void display_usage();

/// Makes interrupts set `quit` instead of ending the process; the upload then finishes
/// through its own failure path. A failure to install is not fatal.
void install_interrupt_handler();

/// One whole upload of `filename` through `devicename`. Returns on success; throws
/// GenericException or SerPort_Exception on any failure.
void upload_firmware(const char* filename, const char* devicename, int bitrate, int timeout);

/// The program: validates the arguments, runs one upload and reports its outcome.
/// Returns 0 on success and -1 on any failure.
int zentrava_main(int argc, char** argv);

#endif
