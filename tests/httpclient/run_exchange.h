#pragma once
// Runs HttpClient::execute to completion on an io_context, for tests.

#include <boost/asio/io_context.hpp>
#include <optional>

#include "platform/httpclient/http_client.h"

namespace platform::httpclient::test_support {

// Starts one exchange on `io`; `out` is filled when it completes.
void spawnExchange(boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
                   std::optional<platform::Result<ClientResponse>>& out,
                   platform::async::Cancellation cancel = platform::async::Cancellation::never());

// Runs one exchange on a fresh run of `io` until nothing is left to do.
platform::Result<ClientResponse> runExchange(
    boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
    platform::async::Cancellation cancel = platform::async::Cancellation::never());

}  // namespace platform::httpclient::test_support
