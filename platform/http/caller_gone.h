#pragma once
// Whether a caller has gone away, asked of the kernel rather than read from
// the socket: unread bytes hide an end of stream from a read, and a read
// would have to take them into memory first.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace platform::http {

// True once the caller has closed, half-closed or reset its side (or the
// socket cannot be asked), whatever it sent before that.
inline bool callerClosed(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

// How often a connection whose unread bytes are left in the socket looks
// at it again. Asio's epoll reactor is edge-triggered and drops an edge
// that comes while no operation waits, so a readiness wait alone could
// miss an end of stream that arrived just before it started; a look at
// this pace notices every hang-up well within a second.
inline constexpr std::chrono::milliseconds kCallerLookInterval{200};

}  // namespace platform::http
