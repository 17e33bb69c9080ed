// What the system lets the simulator see of the host on a pseudo-terminal of its own:
// the host's opens and closes of the device, and the exclusive mark it may leave.
// Linux tells both (inotify, TIOCGEXCL); elsewhere neither is seen, and the simulator
// ends an upload by what it receives instead.
#ifndef ZENTRAVA_TARGET_HOST_WATCH_H
#define ZENTRAVA_TARGET_HOST_WATCH_H

/// The host's opens and closes of one device path, where the system reports them.
class HostWatch {
  public:
    HostWatch() = default;
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    /// Starts watching `path`; false, with errno, when the system could tell but the
    /// watch cannot be set. Where the system cannot tell, true, and fd() stays -1.
    bool start(const char* path);
    /// A descriptor that is readable when there is news; -1 when nothing is watched.
    int fd() const { return fd_; }
    /// Adds the opens and closes reported since the last call.
    void take_news(int& opens, int& closes);
    void stop();

  private:
    int fd_ = -1;
};

/// Whether the terminal `fd` is still marked for exclusive use; false where the system
/// cannot tell.
bool exclusive_mark_left(int fd);

#endif
