#pragma once
// Serving one accepted connection: reading requests (keep-alive, pipelining,
// bounded headers and bodies), running the handler while watching for the
// caller going away, and writing the replies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/budget/body_credit.h"
#include "platform/http/handler.h"
#include "platform/budget/header_budget.h"
#include "platform/http/idle_limit.h"
#include "platform/http/pending_watches.h"

namespace platform::http {

struct ServerOptions;

// Never throws: errors of the socket and the parser end the connection, a
// throwing handler gets a 500. `handler`, `options`, `budget` (the
// worker's credit of the body budget every connection shares), `headerBudget` (for the large
// headers they hold), `idle` (the worker's connections waiting for a
// request) and `pending` (the worker's exchanges whose caller is not watched
// yet), both on the coroutine's thread, outlive the coroutine.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, const Handler& handler,
                                             const ServerOptions& options, budget::BodyCredit& budget,
                                             budget::HeaderBudget& headerBudget, IdleConnections& idle,
                                             PendingWatches& pending);

}  // namespace platform::http
