#pragma once
// Routes requests by method and exact path, and answers by itself every
// request that no route takes: trailing-slash and fixed-path redirects, 405
// for a wrong method, automatic OPTIONS and 404.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Build it with designated initialisers or by setting fields: fields are
// added where they belong, not at the end, so positional values would land
// on the wrong ones.
struct RouterOptions {
    // GET/POST/... on "/p/" when only "/p" is routed (or the reverse) is
    // redirected to the routed path.
    bool redirectTrailingSlash = true;
    // A path equal to a route after cleaning, ignoring ASCII case (and the
    // trailing slash when redirectTrailingSlash is on) is redirected to it.
    bool redirectFixedPath = true;
    // A path routed for other methods only gets 405 with "Allow"; otherwise 404.
    bool handleMethodNotAllowed = true;
    // OPTIONS on a routed path gets 200 with "Allow" unless routed itself.
    bool handleOptions = true;
};

// Built once before serving and read-only afterwards: serve() may run on
// many threads at once.
class Router {
public:
    Router() = default;
    explicit Router(RouterOptions options) : options_(options) {}

    // Registers `handler` for `method` on the exact `path` (which must start
    // with '/'). A second registration of the same pair replaces the first.
    void handle(std::string method, std::string path, Handler handler);

    // Hands `body` on to the route that takes the request; an answer of the
    // router's own leaves it unread. Not a coroutine: a routed request's
    // coroutine is its handler's, with no frame of the router's around it.
    boost::asio::awaitable<void> serve(Request& request, RequestBody& body, ResponseWriter& writer) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };

    const Route* find(std::string_view method, std::string_view path) const;
    // The router's own answer to a request no route takes.
    void answerUnrouted(const Request& request, const std::optional<std::string>& decodedPath,
                        ResponseWriter& writer) const;
    // The methods routed on `path` in registration order, then OPTIONS;
    // "" when none (`except` is left out).
    std::string allowed(std::string_view path, std::string_view except) const;
    // The routed path of `method` that `path` should be redirected to; "" when none.
    std::string redirectTarget(std::string_view method, std::string_view path) const;

    RouterOptions options_;
    std::vector<Route> routes_;  // few routes: a linear scan beats hashing here
};

}  // namespace platform::http
