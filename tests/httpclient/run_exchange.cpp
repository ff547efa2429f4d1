// Compiled once, not inline in the header: g++'s link-time check takes the
// coroutine frames of an inline function, seen from several test files, for
// different types.
#include "tests/httpclient/run_exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace platform::httpclient::test_support {

namespace {

// The request and cancellation are taken by value, so they live in the coroutine frame; client and
// out are references and must outlive the exchange.
boost::asio::awaitable<void> exchangeInto(const HttpClient& client, ClientRequest request,
                                          platform::async::Cancellation cancel,
                                          std::optional<platform::Result<ClientResponse>>& out) {
    auto result = co_await client.execute(std::move(request), std::move(cancel));
    out.emplace(std::move(result));
}

}  // namespace

void spawnExchange(boost::asio::io_context& io, const HttpClient& client, ClientRequest request,
                   std::optional<platform::Result<ClientResponse>>& out, platform::async::Cancellation cancel) {
    // This only queues the coroutine: nothing runs until the caller runs io.
    boost::asio::co_spawn(io, exchangeInto(client, std::move(request), std::move(cancel), out),
                          [](std::exception_ptr e) {
                              // An exception thrown here leaves through the io.run call that
                              // invoked the handler, so it reaches the test rather than being
                              // lost.
                              if (e) std::rethrow_exception(e);
                          });
}

platform::Result<ClientResponse> runExchange(boost::asio::io_context& io, const HttpClient& client,
                                             ClientRequest request, platform::async::Cancellation cancel) {
    std::optional<platform::Result<ClientResponse>> out;
    spawnExchange(io, client, std::move(request), out, std::move(cancel));
    runUntil(io, [&] { return out.has_value(); });
    // Reached when io ran out of work before the exchange filled out.
    if (!out) return platform::Failure{"the exchange never completed"};
    return std::move(*out);
}

void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    // A context that stopped for lack of work stays stopped, and run_one would return 0 at once
    // without this.
    io.restart();
    // The condition is tested first, so no handler runs if it already holds.
    while (!done() && io.run_one() != 0) {
    }
}

void idleFor(boost::asio::io_context& io, std::chrono::milliseconds duration) {
    io.restart();
    // Returns early if io has no work left.
    io.run_for(duration);
}

}  // namespace platform::httpclient::test_support
