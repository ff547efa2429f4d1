#pragma once
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// A handler runs as a coroutine on the thread of the request's connection.
// It is handed the request's body unread: a handler that needs it reads it.
using Handler = std::function<boost::asio::awaitable<void>(Request&, RequestBody&, ResponseWriter&)>;

}  // namespace platform::http
