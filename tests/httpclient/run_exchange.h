#pragma once
// Runs HttpClient::execute to completion on an io_context, for tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "platform/httpclient/http_client.h"

namespace platform::httpclient::test_support {

// Starts one exchange on `io`; `out` is filled when it completes.
inline void spawnExchange(boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
                          std::optional<platform::Result<ClientResponse>>& out,
                          platform::async::Cancellation cancel = platform::async::Cancellation::never()) {
    boost::asio::co_spawn(
        io,
        [&client, &out, request = std::move(request), cancel]() mutable -> boost::asio::awaitable<void> {
            auto result = co_await client.execute(std::move(request), cancel);
            out.emplace(std::move(result));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
}

// Runs one exchange on a fresh run of `io` until nothing is left to do.
inline platform::Result<ClientResponse> runExchange(
    boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
    platform::async::Cancellation cancel = platform::async::Cancellation::never()) {
    std::optional<platform::Result<ClientResponse>> out;
    spawnExchange(io, client, std::move(request), out, std::move(cancel));
    io.restart();
    io.run();
    if (!out) return platform::Failure{"the exchange never completed"};
    return std::move(*out);
}

}  // namespace platform::httpclient::test_support
