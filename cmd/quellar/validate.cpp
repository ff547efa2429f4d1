// Validation: credentials become the identity they stand for, from the
// identity cache or from Keystone / the session backend.

#include <chrono>

#include "cmd/quellar/hang_up_log.h"
#include "cmd/quellar/identity.h"
#include "cmd/quellar/quellar.h"
#include "cmd/quellar/redact.h"
#include "platform/cache/worker_view.h"
#include "platform/http/cookie.h"
#include "platform/logfmt/logger.h"

namespace quellar {
namespace {

// The identity service's URL for the mode.
std::string validationUrl(const Config& cfg, ValidationMode mode) {
    if (mode == ValidationMode::keystone) return "https://" + cfg.KeystoneAddress + cfg.KeystoneAuthUrl;
    return cfg.BackendAuthUrl;
}

// A cookie value as a client writes it: bytes that may not stand in a cookie
// value are dropped, which also keeps the header from being split.
std::string cookieValueSent(std::string_view value) {
    std::string clean;
    clean.reserve(value.size() + 2);
    for (char c : value) {
        if (platform::http::isCookieValueByte(c)) clean.push_back(c);
    }
    return clean;
}

// The Cookie header for a value as sent; one with a blank or a comma is quoted.
std::string cookieHeaderValue(const std::string& sent) {
    if (sent.find_first_of(" ,") != std::string::npos) return "session=\"" + sent + '"';
    return "session=" + sent;
}

}  // namespace

std::optional<identityResult> Quellar::cachedIdentity(std::string_view key) const {
    auto& view = platform::cache::WorkerView::ofThisThread(shared->tokens);
    auto cached = view.get(key);
    if (!cached) return std::nullopt;
    if (cached->expiredAt(view.now())) {
        shared->tokens.del(key);
        return std::nullopt;
    }
    return identityResult{factsFromCacheValue(cached->value), std::nullopt};
}

boost::asio::awaitable<identityResult> Quellar::validate(std::string_view key, ValidationMode mode,
                                                         std::string_view cookieValue, std::string_view tokenValue,
                                                         platform::async::Cancellation cancel) const {
    // Looked up again: a validation that just ended may have stored it.
    if (auto cached = cachedIdentity(key)) co_return std::move(*cached);
    // Copied only now: a cached answer needs neither.
    const std::string cookie(cookieValue);
    const std::string token(tokenValue);

    if (logger.enabled(platform::logfmt::Severity::debug)) logger.debug("msg", platform::logfmt::text("Validate token"));

    // Keystone has no use for the session cookie, a secret of another
    // service: it is sent to the session backend only.
    const bool sendsCookie = mode == ValidationMode::session;
    const std::string sentCookie = sendsCookie ? cookieValueSent(cookie) : std::string();
    platform::httpclient::ClientRequest request{
        .method = "GET",
        .url = validationUrl(cfg, mode),
        .headers = {{"X-Auth-Token", token}, {"X-Subject-Token", token}},
        .body = {},
        // Only a 200 reply's body is looked at: any other status is decided
        // at once, whatever its body does.
        .readBodyOnlyForStatus = 200,
        // A body that breaks off is decided on what was read.
        .keepBodyCutShort = true,
    };
    if (sendsCookie) request.headers.emplace_back("Cookie", cookieHeaderValue(sentCookie));
    request.tenant = std::string(key);  // a validation connection carries one credential's exchanges
    // Beyond the validations allowed in flight, wait in line (all callers
    // of this credential wait here as one).
    platform::budget::SlotLine::Slot slot = co_await shared->validationsInFlight.take({}, cancel);
    if (!slot) co_return identityResult{std::nullopt, Error{500, "the caller went away"}};
    auto reply = co_await keystoneClient.execute(std::move(request), cancel);
    slot.reset();
    if (!reply) {
        if (cancel.cancelled()) {
            logHangUp(logger, shared->validationHangUps, reply.error());
        } else {
            logger.error("err", platform::logfmt::text(reply.error()));
        }
        co_return identityResult{std::nullopt, Error{500, reply.error()}};
    }
    if (reply->status != 200) co_return identityResult{std::nullopt, Error{401, std::nullopt}};
    if (reply->bodyOverLimit) {
        logger.error("err", platform::logfmt::text("the identity service's reply body is longer than " +
                                                   std::to_string(keystoneClient.config().maxBodyBytes) +
                                                   " bytes; read as cut short"));
    }

    // The secrets are what the service was shown; in Keystone mode the
    // cookie is not one of them, so what the caller sends beside the token
    // cannot change the record.
    if (sendsCookie) {
        logger.info("msg", platform::logfmt::bytes(redactSecrets(reply->body, {token, cookie, sentCookie})));
    } else {
        logger.info("msg", platform::logfmt::bytes(redactSecrets(reply->body, {token})));
    }

    // A body cut short is no document, even when what arrived would parse.
    const std::string_view document = reply->bodyCutShort ? std::string_view() : std::string_view(reply->body);
    const IdentityFacts identity = mode == ValidationMode::keystone ? factsOf(readValidatedToken(document).Token)
                                                                    : factsOf(readSession(document));
    // An identity that no request could pass with is not kept: such
    // failures are not cached.
    if (admitsSomeRequest(identity)) {
        shared->tokens.set(key, cacheValue(identity), platform::cache::ttlFromSeconds(cfg.CacheItemTTL));
    }
    co_return identityResult{identity, std::nullopt};
}

}  // namespace quellar
