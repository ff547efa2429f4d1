#pragma once
// The routes of the query API and the replies they send.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/quellar/errors.h"
#include "cmd/quellar/quellar.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace quellar {

// An API function: from the request, its body and the caller's restriction
// to a reply body.
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(
    platform::http::Request&, platform::http::RequestBody&, const std::string&)>;

// The router with the four query routes.
platform::http::Router NewRouter(const Quellar& q);

// Route handler: access control first, then the API function, then the reply.
platform::http::Handler wrapApiFunc(const Quellar& q, apiFunc f);

// `lease` accounts for data's memory until the reply has been sent.
void respond(platform::http::ResponseWriter& w, std::string data, platform::budget::Lease lease = {});
void respondError(platform::http::ResponseWriter& w, const Error& err);

}  // namespace quellar
