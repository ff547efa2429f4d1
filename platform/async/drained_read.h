#pragma once
// Reads of a TCP socket that tell the reactor when they drained it, so that
// the first read of the peer's next message does not begin with a receive
// that can only find nothing.
//
// Asio's epoll reactor tries every read at once, before it waits for the
// socket (a speculative read), unless the last read on that socket reported
// the socket exhausted; then the read waits for the socket's next readiness,
// and any readiness turns trying first back on. Asio's own reads report
// exhaustion only at the end of the stream. So after a request has been read
// whole, the read of the next one, and after a request has gone to a
// backend, the read of its reply, each begin with a receive that fails with
// EAGAIN: a system call per read that can only find nothing.
//
// A read through `DrainedRead` reports exhaustion also when the kernel says
// nothing is left: it asks for the count of unread bytes with each receive
// (TCP_INQ, enabled per socket by `countUnreadBytes`), and that count is 0
// only when no byte and no end of stream is left. Whatever arrives later is
// a new readiness of the edge-triggered registration, which turns trying
// first back on before the reactor acts on it. The reactor does the rest as
// at the end of a stream: the next read on the socket, of any kind, waits
// without trying first and without re-arming the registration.
//
// A reset is not in that count: one that came in with the last bytes stays
// unseen by a read that waits. So a read that goes on with a message the peer
// has begun to send asks the socket directly first (`receiveNow`), and a
// check that the peer is still there asks the kernel (caller_gone.h); at the
// start of the next message a reset is seen by the write that comes first
// (a reply, a request) or by the pool's look at a connection it hands out.
//
// This specialises the receive operation of the exact Asio it was checked
// against (Boost 1.81, the epoll reactor). With any other, or where the
// count is not given, `DrainedRead` is an ordinary buffer and reads behave as
// Asio's own.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

namespace platform::async {

// The room of one read, received as by `mutable_buffer`.
struct DrainedRead : boost::asio::mutable_buffer {
    explicit DrainedRead(boost::asio::mutable_buffer room) : boost::asio::mutable_buffer(room) {}
};

// Has each receive on `fd` report how many bytes it left unread; false where
// the kernel cannot (its reads then never report a drained socket).
inline bool countUnreadBytes(int fd) {
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// What one receive that does not wait found.
struct Received {
    std::size_t bytes = 0;
    // Empty with bytes; would_block when nothing has come; eof at the end of
    // the stream; otherwise the socket's error.
    boost::system::error_code ec;
};

namespace detail {

inline Received receivedOf(ssize_t got) {
    Received received;
    if (got > 0) {
        received.bytes = static_cast<std::size_t>(got);
    } else if (got == 0) {
        received.ec = boost::asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        received.ec = boost::asio::error::would_block;
    } else {
        received.ec.assign(errno, boost::system::system_category());
    }
    return received;
}

// One receive for a DrainedRead: as Asio's own (EINTR retried, would_block
// when nothing has come, eof at the end of the stream), and whether it left
// the socket with nothing to read, as far as the kernel's count says.
inline Received receiveCounting(int fd, boost::asio::mutable_buffer room, int flags, bool& drained) {
    iovec part{room.data(), room.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &message, flags);
        if (got < 0 && errno == EINTR) continue;
        drained = false;
        if (got > 0 && static_cast<std::size_t>(got) < room.size() && (message.msg_flags & MSG_CTRUNC) == 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
                int unread = 0;
                std::memcpy(&unread, CMSG_DATA(c), sizeof unread);
                // The kernel counts an end of stream that is left as unread.
                drained = unread == 0;
            }
        }
        return receivedOf(got);
    }
}

}  // namespace detail

// Receives what has already arrived on `fd`, without waiting.
inline Received receiveNow(int fd, boost::asio::mutable_buffer room) {
    for (;;) {
        const ssize_t got = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        return detail::receivedOf(got);
    }
}

}  // namespace platform::async

#if BOOST_VERSION == 108100 && defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#include <boost/asio/socket_base.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// As the primary template, but its receive also says whether it drained the
// socket, and reports that as exhausting it.
template <>
class reactive_socket_recv_op_base<platform::async::DrainedRead> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state, const platform::async::DrainedRead& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          room_(buffers),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        if ((o->state_ & socket_ops::stream_oriented) == 0) return not_a_stream(o);
        bool drained = false;
        const platform::async::Received got = platform::async::detail::receiveCounting(o->socket_, o->room_, o->flags_, drained);
        if (got.ec == boost::asio::error::would_block) return not_done;
        o->ec_ = got.ec;
        o->bytes_transferred_ = got.bytes;
        BOOST_ASIO_HANDLER_REACTOR_OPERATION((*o, "non_blocking_recv", o->ec_, o->bytes_transferred_));
        // As Asio's own: an end of stream (or an error) exhausts the socket.
        // A receive with flags (a peek) leaves what it saw, so only a plain
        // one can have drained it.
        if (got.bytes == 0 || (drained && o->flags_ == 0)) return done_and_exhausted;
        return done;
    }

private:
    // Datagram sockets never take this path: they read as Asio reads them.
    static status not_a_stream(reactive_socket_recv_op_base* o) {
        return socket_ops::non_blocking_recv1(o->socket_, o->room_.data(), o->room_.size(), o->flags_, false, o->ec_,
                                              o->bytes_transferred_)
                   ? done
                   : not_done;
    }

    socket_type socket_;
    socket_ops::state_type state_;
    boost::asio::mutable_buffer room_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

#endif
