// Every other POSIX system (macOS, the BSDs): keep-alive at the system's timing, and a
// socket queue that cannot be asked, so that a drain goes by the line's pace alone.
#include <sys/socket.h>

#include "serport_net_os.h"

namespace {
// macOS has no MSG_NOSIGNAL; its sockets take SO_NOSIGPIPE instead.
#ifdef MSG_NOSIGNAL
constexpr int kNoSignalFlag = MSG_NOSIGNAL;
#else
constexpr int kNoSignalFlag = 0;
#endif
#ifdef SO_NOSIGPIPE
constexpr int kNoSigPipeOption = SO_NOSIGPIPE;
#else
constexpr int kNoSigPipeOption = 0;
#endif
}  // namespace

const int kNetSendFlags = kNoSignalFlag;

bool net_os_no_sigpipe(int fd) {
    const int on = 1;
    return kNoSigPipeOption == 0 ||
           setsockopt(fd, SOL_SOCKET, kNoSigPipeOption, &on, sizeof on) == 0;
}

bool net_os_tune(int) {
    return true;
}

long net_os_unacknowledged(int) {
    return -1;
}
