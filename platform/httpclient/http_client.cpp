#include "platform/httpclient/http_client.h"

#include "platform/httpclient/exchange.h"

namespace platform::httpclient {

HttpClient::HttpClient(ClientConfig config, AnswerBudget* answers)
    : config_(std::make_shared<const ClientConfig>(std::move(config))), answers_(answers) {}

boost::asio::awaitable<platform::Result<ClientResponse>> HttpClient::execute(
    ClientRequest request, platform::async::Cancellation cancel) const {
    // Not a coroutine itself: the transport's coroutine is the only frame.
    // It holds the config for the whole exchange, as the client may go
    // away, through a count of the calling thread's pool: no count shared
    // between workers changes per exchange.
    return performExchange(config_, answers_, std::move(request), std::move(cancel));
}

}  // namespace platform::httpclient
