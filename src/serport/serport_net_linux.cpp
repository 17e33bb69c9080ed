// Linux: the socket's queue can be asked, and keep-alive's timing set.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "serport_net_os.h"

const int kNetSendFlags = MSG_NOSIGNAL;

bool net_os_no_sigpipe(int) {
    return true;
}

bool net_os_tune(int fd) {
    // A silent peer is probed after 10 s, every 5 s, and given up after 4 probes.
    const int idle = 10, interval = 5, count = 4;
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

long net_os_unacknowledged(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}
