#pragma once
// The central object: built once at start-up, shared read-only by every
// request; only the identity cache and the coalescing group change, and both
// synchronise themselves.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/quellar/config.h"
#include "cmd/quellar/errors.h"
#include "cmd/quellar/logging.h"
#include "cmd/quellar/prometheus_client.h"
#include "platform/async/cancellation.h"
#include "platform/base/result.h"
#include "platform/cache/cache.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "platform/httpclient/http_client.h"
#include "platform/singleflight/group.h"

namespace quellar {

// An API function: from the request and the caller's restriction to a reply body.
using apiFunc = std::function<boost::asio::awaitable<apiFuncResult>(platform::http::Request&, const std::string&)>;

// How a credential is validated.
enum class ValidationMode { keystone, session };

class Quellar {
public:
    Quellar(Config config, PrometheusClient prometheus);

    Config cfg;
    platform::httpclient::HttpClient keystoneClient;
    PrometheusClient prometheusClient;
    platform::cache::Cache tokens;
    platform::singleflight::Group<authResult> group;
    Logger logger;

    // The caller's restriction, or the Error to answer with.
    boost::asio::awaitable<authResult> authenticate(platform::http::Request& r);
    // Confines the request's expression to the restriction and relays it to Prometheus.
    boost::asio::awaitable<apiFuncResult> query(platform::http::Request& r, const std::string& restriction) const;

    // Turns credentials into a restriction, from the cache or from the identity service.
    // `cancel` abandons the exchange with the identity service.
    // `key`, `cookie` and `token` are borrowed until it returns.
    boost::asio::awaitable<authResult> validate(std::string_view key, ValidationMode mode,
                                                const platform::http::Request& r, std::string_view cookieValue,
                                                std::string_view tokenValue, platform::async::Cancellation cancel);
};

platform::Result<std::unique_ptr<Quellar>> NewQuellar(Config config);

// Route handler: access control first, then the API function, then the reply.
platform::http::Handler wrapApiFunc(Quellar& q, apiFunc f);

void respond(platform::http::ResponseWriter& w, std::string data);
void respondError(platform::http::ResponseWriter& w, const Error& err);

// The router with the four query routes.
platform::http::Router NewRouter(Quellar& q);

}  // namespace quellar
