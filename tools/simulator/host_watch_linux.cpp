/*
 * Counts opens and closes of one path through an inotify descriptor that start() makes, the caller
 * can wait on and take_news() reads without blocking.
 */
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host_watch.h"

HostWatch::~HostWatch() {
    stop();
}

bool HostWatch::start(const char* path) {
    stop();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    if (inotify_add_watch(fd_, path, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        stop();
        return false;
    }
    return true;
}

void HostWatch::take_news(int& opens, int& closes) {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    // With no news read() gives -1, so the loop is skipped and both counts stay.
    for (char* p = buf; n > 0 && p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // The kernel merges identical successive unread events, so two opens may count as one.
        if (e->mask & IN_OPEN) ++opens;
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ++closes;
        p += sizeof(inotify_event) + e->len;
    }
}

void HostWatch::stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool exclusive_mark_left(int fd) {
    int excl = 0;
    // A failed ioctl counts as not exclusive.
    return ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
}
