#pragma once
// One exchange of the client (a request, the redirects it leads to, the
// final reply), on the caller's own io_context: connections from the calling
// thread's pool (connection_pool.h), one write per request, the reply read
// with the connection's own buffer, redirects followed here.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/async/cancellation.h"
#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"
#include "platform/httpclient/http_client.h"

namespace platform::budget {
class AnswerBudget;
}

namespace platform::httpclient {

using budget::AnswerBudget;

// `client` is borrowed until the exchange has begun (is awaited); from then
// on the exchange holds the config through the calling thread's pool. The
// answer's body takes its room from `answers` (none: unbounded), which
// outlives the exchange and the reply's lease.
boost::asio::awaitable<platform::Result<ClientResponse>> performExchange(
    const std::shared_ptr<const ClientConfig>& client, AnswerBudget* answers, ClientRequest request,
    platform::async::Cancellation cancel);

}  // namespace platform::httpclient
