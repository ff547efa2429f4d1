#pragma once
// Runs HttpClient::execute to completion on an io_context, for tests.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/httpclient/http_client.h"

namespace platform::httpclient::test_support {

// Starts one exchange on `io`; `out` is filled when it completes.
void spawnExchange(boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
                   std::optional<platform::Result<ClientResponse>>& out,
                   platform::async::Cancellation cancel = platform::async::Cancellation::never());

// Runs one exchange on a fresh run of `io` until it completes. (Not until
// `io` runs out of work: a pooled connection's watch is work as long as the
// connection is kept.)
platform::Result<ClientResponse> runExchange(
    boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
    platform::async::Cancellation cancel = platform::async::Cancellation::never());

// Runs `io` on the calling thread until `done()` holds, checked after every
// handler, or until `io` has no work left.
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done);

// Runs `io` for `duration`: time for the pool's watches to see what arrives
// on idle connections, as a context that is always running would.
void idleFor(boost::asio::io_context& io, std::chrono::milliseconds duration);

}  // namespace platform::httpclient::test_support
