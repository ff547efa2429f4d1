#pragma once
// The body of one incoming request, handed to its handler: read from the
// connection only when the handler asks for it, within the server's body
// budget; or, when no handler wants it, discarded as it arrives. Each read
// is bounded by the connection's deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/async/deadline.h"
#include "platform/budget/body_credit.h"
#include "platform/http/header_arena.h"
#include "platform/http/peer_watch.h"
#include "platform/http/request.h"

namespace platform::http {

using RequestParser = boost::beast::http::parser<true, boost::beast::http::buffer_body, HeaderArena::Allocator>;

class IncomingBody final : public RequestBody {
public:
    enum class Outcome { pending, read, malformed, dropped };

    // A body that makes no progress for `timeout` is given up, and its
    // connection with it; `deadline` is the connection's.
    IncomingBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser,
                 budget::BodyCredit& budget, PeerWatch& watch, platform::async::Deadline& deadline,
                 std::chrono::milliseconds timeout)
        : socket_(socket),
          buffer_(buffer),
          parser_(parser),
          budget_(budget),
          watch_(watch),
          deadline_(deadline),
          timeout_(timeout) {}

    // Once the body starts to arrive, waits for room in the budget, then
    // reads up to kMaxBodyInMemory bytes into the request and discards the
    // rest; starts watching the caller once the body is in. Later calls
    // answer as the first did.
    boost::asio::awaitable<bool> read(Request& request) override;
    std::optional<bool> readAtOnce(Request& request) override;

    Outcome outcome() const { return outcome_; }
    // Whether the unread rest can be drained to keep the connection: all of
    // it is here already. A connection never waits for a body nobody asked
    // for; it closes after the reply instead.
    bool drainable() const;
    // Reads and drops what is left of the body; false when the connection
    // cannot go on.
    boost::asio::awaitable<bool> discard();

private:
    // The first read of a body that has not arrived whole with its header.
    boost::asio::awaitable<bool> readUnread(Request& request);
    // Reads the body through the parser, keeping at most `keep` bytes in `into`.
    boost::asio::awaitable<Outcome> transfer(std::string* into, std::size_t keep);
    boost::asio::awaitable<bool> sendContinue(const Request& request);
    // Completes once a byte of the body is here; false when the caller went
    // away or sent nothing for the time limit.
    boost::asio::awaitable<bool> arriving();

    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    budget::BodyCredit& budget_;
    PeerWatch& watch_;
    platform::async::Deadline& deadline_;
    const std::chrono::milliseconds timeout_;
    budget::Lease lease_;  // what the kept body holds of the budget
    Outcome outcome_ = Outcome::pending;
    bool continueSent_ = false;
    bool asked_ = false;     // read() has been called
    bool readable_ = false;  // what the first read() answered
    std::uint64_t received_ = 0;  // body bytes read, kept or not
};

}  // namespace platform::http
