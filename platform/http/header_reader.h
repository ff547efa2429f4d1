#pragma once
// Reading the header of a connection's next request, bounded in time,
// bytes, lines and memory. Waiting for its first byte is bounded by the
// connection's idle limit, armed by the caller and disarmed here once that
// byte has come; from then on the header's own limit bounds the reads, on
// the same deadline.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/async/deadline.h"
#include "platform/budget/header_budget.h"
#include "platform/http/idle_limit.h"
#include "platform/http/incoming_body.h"
#include "platform/http/peer_watch.h"

namespace platform::http {

struct HeaderLimits {
    std::size_t maxBytes;              // request line and fields together
    std::size_t maxFields;             // header fields
    std::chrono::milliseconds timeout; // from the first byte to the end of the header
};

enum class HeaderOutcome {
    complete,   // the parser holds the header; the body, if any, is unread
    ended,      // the caller went away or stopped, nothing to answer
    idle,       // nothing arrived within the idle limit, nothing to answer
    malformed,  // 400
    tooLarge,   // 431: too many bytes or fields, or no room for a large one
    timedOut,   // 408
};

// Parses what `buffer` holds and reads more until the header is whole.
// `lease` holds the header room that the buffer's growth beyond
// budget::HeaderBudget::kFreeBytes takes; the caller gives it back once the request
// is done and the buffer shrunk.
boost::asio::awaitable<HeaderOutcome> readHeader(boost::asio::ip::tcp::socket& socket,
                                                 boost::beast::flat_buffer& buffer, RequestParser& parser,
                                                 const HeaderLimits& limits, const PeerWatch& watch,
                                                 budget::Lease& lease, IdleLimit& idle,
                                                 platform::async::Deadline& deadline);

// Counts the lines of a request header as its bytes arrive, up to the blank
// line that ends it: a header of many tiny fields is refused before it is
// parsed, since every parsed field costs far more than its bytes.
class HeaderLines {
public:
    // Scans what is new in `data` (which starts where the header starts and
    // keeps what earlier calls saw); the lines so far, the ending blank line
    // included.
    std::size_t scan(const char* data, std::size_t size);

private:
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    bool complete_ = false;
};

}  // namespace platform::http
