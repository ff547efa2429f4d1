#pragma once
// The asynchronous HTTP client, on the calling coroutine's io_context, over
// Boost.Beast with a keep-alive pool of our own per thread of the context
// (exchange.h). Each HttpClient (and its copies) has its own pools;
// execute() may be called from coroutines on any number of io_contexts at
// once.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/budget/lease.h"
#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"

namespace platform::budget {
class AnswerBudget;
}

namespace platform::httpclient {

class RequestOrigin;
using budget::AnswerBudget;

struct ClientRequest {
    std::string method;
    std::string url;  // absolute; empty when `origin` is given
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when not empty, and always (empty) for POST
    // 0: every reply's body is read. Otherwise a reply with another status
    // comes back as soon as its header is in, with an empty body, unread,
    // and its connection is closed instead of reused (redirects are still
    // followed).
    long readBodyOnlyForStatus = 0;
    // A failure while reading the final reply's body (the connection closing
    // before the announced length, a reset, the time limit) returns the reply
    // with what was read and `bodyCutShort` set instead of failing.
    bool keepBodyCutShort = false;
    // Whose answer this is (a tenant), for the fair share of the client's
    // answer budget (HttpClient).
    std::string tenant = {};
    // Instead of `url`: where the client sends many requests, parsed once
    // (borrowed: it outlives the exchange), and the path and query exactly
    // as they go on the request line ("/api/v1/query?query=up"). A hop to it
    // writes them as they are; only a redirect, or a proxy to choose, reads
    // a URL again. A target that cannot go on the request line as it is
    // fails the exchange, nothing sent.
    const RequestOrigin* origin = nullptr;
    std::string target = {};
};

struct ClientResponse {
    long status = 0;
    std::string body;  // whole, exactly as received (no content decoding)
    bool bodyCutShort = false;  // only with ClientRequest::keepBodyCutShort
    // The body was cut short at ClientConfig::maxBodyBytes (bodyCutShort is set too).
    bool bodyOverLimit = false;
    // The body's room in the client's answer budget, if it has one: kept
    // with the body until its bytes are no longer held.
    platform::budget::Lease lease = {};
};

class HttpClient {
public:
    // Answer bodies take their room from `answers`, which its owner may
    // share with other clients and which outlives every exchange and reply
    // of this client; none: unbounded.
    explicit HttpClient(ClientConfig config, AnswerBudget* answers = nullptr);

    // Sends the request (following redirects) and reads the whole body. A
    // response status is never an error; a failure (no connection, TLS,
    // time limit, too many redirects, a URL that cannot be requested,
    // cancellation) reads `Get "URL": reason`. When `cancel` fires, from any
    // thread, the exchange is abandoned and fails with "context canceled".
    // Must be awaited on a coroutine whose executor belongs to an io_context
    // and runs one handler at a time (a context run by one thread, or a
    // strand): the cancellation is carried out there.
    boost::asio::awaitable<platform::Result<ClientResponse>> execute(ClientRequest request,
                                                                     platform::async::Cancellation cancel) const;

    const ClientConfig& config() const { return *config_; }

private:
    // Also the identity of this client's pools.
    std::shared_ptr<const ClientConfig> config_;
    AnswerBudget* answers_;  // borrowed; may be null
};

}  // namespace platform::httpclient
