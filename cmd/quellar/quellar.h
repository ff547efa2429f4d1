#pragma once
// The central object: built once at start-up, shared read-only by every
// request; only the identity cache, the coalescing group and the lines for
// the peers change, and they synchronise themselves.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/quellar/config.h"
#include "cmd/quellar/errors.h"
#include "cmd/quellar/identity_facts.h"
#include "cmd/quellar/in_flight.h"
#include "cmd/quellar/logging.h"
#include "cmd/quellar/prometheus_client.h"
#include "platform/async/cancellation.h"
#include "platform/async/slot_line.h"
#include "platform/base/result.h"
#include "platform/cache/cache.h"
#include "platform/logfmt/record_rate.h"
#include "platform/http/request.h"
#include "platform/httpclient/http_client.h"
#include "platform/singleflight/group.h"

namespace quellar {

// How a credential is validated.
enum class ValidationMode { keystone, session };

class Quellar {
public:
    Quellar(Config config, PrometheusClient prometheus);

    // The settings read at start-up.
    Config cfg;
    // Validates credentials: Keystone tokens and, for session mode, the session backend.
    platform::httpclient::HttpClient keystoneClient;
    // Relays the confined expressions to Prometheus.
    PrometheusClient prometheusClient;
    // What validations found (identity facts, see cacheValue), by credential
    // key, for CacheItemTTL seconds.
    platform::cache::Cache tokens;
    // Joins concurrent validations of one credential into one exchange; each
    // caller derives its own restriction from the shared identity.
    platform::singleflight::Group<identityResult> group;
    // The process's logger.
    Logger logger;
    // Queries in flight at Prometheus, by restriction, and validations in
    // flight at the identity service; both synchronise themselves, and
    // forwarding (a const operation) takes and gives back their slots.
    mutable platform::async::SlotLine queriesInFlight{kQueriesInFlightPerProject};
    platform::async::SlotLine validationsInFlight{kValidationsInFlight};
    // How often the records of exchanges abandoned by callers that went away
    // are written, for validations and for queries.
    platform::logfmt::RecordRate validationHangUps;
    mutable platform::logfmt::RecordRate queryHangUps;

    // The caller's restriction, or the Error to answer with.
    boost::asio::awaitable<authResult> authenticate(platform::http::Request& r);
    // Confines the request's expression to the restriction and relays it to Prometheus.
    // Only after authenticate has let the request through: it has read the body.
    boost::asio::awaitable<apiFuncResult> query(platform::http::Request& r, const std::string& restriction) const;

    // Turns credentials into the identity they stand for, from the cache or
    // from the identity service. `cookieValue` is sent only in session mode.
    // `cancel` abandons the exchange with the identity service.
    // `key`, `cookie` and `token` are borrowed until it returns.
    boost::asio::awaitable<identityResult> validate(std::string_view key, ValidationMode mode,
                                                    std::string_view cookieValue, std::string_view tokenValue,
                                                    platform::async::Cancellation cancel);
};

platform::Result<std::unique_ptr<Quellar>> NewQuellar(Config config);

}  // namespace quellar
