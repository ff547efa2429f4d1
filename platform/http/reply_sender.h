#pragma once
// Sending a reply to the caller, bounded in time and pace, and closing a
// connection after its final reply without losing it.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/deadline.h"

namespace platform::http {

struct ServerOptions;

// Writes a reply; false when the caller is gone, made no progress in
// reading it for the send limit, or took it more slowly than SendPace
// allows. Each wait is bounded by `deadline`, the connection's.
boost::asio::awaitable<bool> writeReply(boost::asio::ip::tcp::socket& socket, std::string_view head,
                                        std::string_view body, const ServerOptions& options,
                                        platform::async::Deadline& deadline);

// Closes after a final reply without losing it: shutting down our side
// first and reading what the caller still sends (briefly) keeps the kernel
// from answering unread data with a reset that would discard the reply.
boost::asio::awaitable<void> lingeringClose(boost::asio::ip::tcp::socket& socket,
                                            platform::async::Deadline& deadline);

// Answers a request that cannot be served with `status`, then closes.
boost::asio::awaitable<void> rejectAndClose(boost::asio::ip::tcp::socket& socket, unsigned status,
                                            const ServerOptions& options, platform::async::Deadline& deadline);

}  // namespace platform::http
