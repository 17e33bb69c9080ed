// What differs among the POSIX systems for the network port's stream. CMake picks
// serport_net_linux.cpp or serport_net_generic.cpp, as for the serial port.
#ifndef ZENTRAVA_SERPORT_NET_OS_H
#define ZENTRAVA_SERPORT_NET_OS_H

/// The flags of every send: on systems that have it, no SIGPIPE for a closed peer.
extern const int kNetSendFlags;
/// Where send flags cannot keep SIGPIPE away, the socket's own option does.
bool net_os_no_sigpipe(int fd);
/// Keep-alive probes soon enough to find a dead server within a minute, where the
/// system lets them be set; the system's default (hours) elsewhere.
bool net_os_tune(int fd);
/// Bytes sent and not yet acknowledged by the peer; -1 where the system cannot say.
long net_os_unacknowledged(int fd);

#endif
