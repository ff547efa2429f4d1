#pragma once
// The central object: built once at start-up and const from then on, shared
// by every request. What changes while serving (the identity cache, the
// coalescing group, the lines for the peers, the answer budget, the rates of
// hang-up records) is its SharedState, reached through `shared`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/quellar/config.h"
#include "cmd/quellar/errors.h"
#include "cmd/quellar/identity_facts.h"
#include "cmd/quellar/logging.h"
#include "cmd/quellar/prometheus_client.h"
#include "cmd/quellar/shared_state.h"
#include "platform/async/cancellation.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/httpclient/http_client.h"

namespace quellar {

// How a credential is validated.
enum class ValidationMode { keystone, session };

class Quellar {
public:
    Quellar(Config config, PrometheusClient prometheus, std::unique_ptr<SharedState> state);

    // The settings read at start-up.
    Config cfg;
    // Validates credentials: Keystone tokens and, for session mode, the session backend.
    platform::httpclient::HttpClient keystoneClient;
    // Relays the confined expressions to Prometheus.
    PrometheusClient prometheusClient;
    // The process's logger.
    Logger logger;
    // What changes while serving (shared_state.h): a const Quellar changes
    // nothing else.
    std::unique_ptr<SharedState> shared;

    // The caller's restriction, or the Error to answer with. Reads `body`
    // once the caller has shown a token.
    boost::asio::awaitable<authResult> authenticate(platform::http::Request& r,
                                                    platform::http::RequestBody& body) const;
    // The same answer when it can be had without waiting (the body is in
    // and the identity cached, or the request is refused before either);
    // nothing when authenticate() must be awaited. The common request then
    // costs no coroutine of its own.
    std::optional<authResult> authenticateAtOnce(platform::http::Request& r,
                                                 platform::http::RequestBody& body) const;
    // Confines the request's expression (from the URL or `body`) to the
    // restriction and relays it to Prometheus.
    boost::asio::awaitable<apiFuncResult> query(platform::http::Request& r, platform::http::RequestBody& body,
                                                const std::string& restriction) const;

    // The identity cached for `key` and not yet expired, through this
    // worker's view of the cache: a hit touches nothing another worker uses.
    std::optional<identityResult> cachedIdentity(std::string_view key) const;
    // Turns credentials into the identity they stand for, from the cache or
    // from the identity service. `cookieValue` is sent only in session mode.
    // `cancel` abandons the exchange with the identity service.
    // `key`, `cookie` and `token` are borrowed until it returns.
    boost::asio::awaitable<identityResult> validate(std::string_view key, ValidationMode mode,
                                                    std::string_view cookieValue, std::string_view tokenValue,
                                                    platform::async::Cancellation cancel) const;
};

// Built once; const from then on.
platform::Result<std::unique_ptr<const Quellar>> NewQuellar(Config config);

}  // namespace quellar
