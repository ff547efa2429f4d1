// Validation: credentials become a restriction, from the identity cache or
// from Keystone / the session backend.

#include <chrono>

#include "cmd/quellar/form_values.h"
#include "cmd/quellar/hang_up_log.h"
#include "cmd/quellar/identity.h"
#include "cmd/quellar/quellar.h"
#include "cmd/quellar/redact.h"
#include "platform/http/cookie.h"
#include "platform/logfmt/logger.h"
#include "platform/strconv/parse_bool.h"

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

// Multipart fields do not count here: the switch is read from the URL and a
// form-encoded body only.
bool allProjectsRequested(const platform::http::Request& r) {
    auto value = formOrUrlValue(r, "all_projects");
    return value && platform::strconv::parseBool(*value).value_or(false);
}

// Decides the restriction from an identity; nullopt means 401.
std::optional<std::string> restrictionOf(const Scope& identity, const platform::http::Request& r) {
    auto projectId = identity.GetProjectId();
    if (!projectId) return std::nullopt;
    if (allProjectsRequested(r) && identity.IsAdmin()) return std::string();
    if (projectId->empty()) return std::nullopt;
    return projectId;
}

}  // namespace

boost::asio::awaitable<authResult> Quellar::validate(std::string_view key, ValidationMode mode,
                                                     const platform::http::Request& r, std::string_view cookieValue,
                                                     std::string_view tokenValue, platform::async::Cancellation cancel) {
    if (auto cached = tokens.get(key)) {
        if (!cached->expiredAt(tokens.now())) co_return authResult{*cached->value, std::nullopt};
        tokens.del(key);
    }
    // Copied only now: a cached answer needs neither.
    const std::string cookie(cookieValue);
    const std::string token(tokenValue);

    if (logger.enabled(platform::logfmt::Severity::debug)) logger.debug("msg", platform::logfmt::text("Validate token"));

    const std::string sentCookie = cookieValueSent(cookie);
    platform::httpclient::ClientRequest request{
        .method = "GET",
        .url = validationUrl(cfg, mode),
        .headers = {{"Cookie", cookieHeaderValue(sentCookie)}, {"X-Auth-Token", token}, {"X-Subject-Token", token}},
        .body = {},
        // Only a 200 reply's body is looked at: any other status is decided
        // at once, whatever its body does.
        .readBodyOnlyForStatus = 200,
        // A body that breaks off is decided on what was read.
        .keepBodyCutShort = true,
    };
    // Beyond the validations allowed in flight, wait in line (all callers
    // of this credential wait here as one).
    platform::async::SlotLine::Slot slot = co_await validationsInFlight.take({}, cancel);
    if (!slot) co_return authResult{std::nullopt, Error{500, "the caller went away"}};
    auto reply = co_await keystoneClient.execute(std::move(request), cancel);
    slot.reset();
    if (!reply) {
        if (cancel.cancelled()) {
            logHangUp(logger, validationHangUps, reply.error());
        } else {
            logger.error("err", platform::logfmt::text(reply.error()));
        }
        co_return authResult{std::nullopt, Error{500, reply.error()}};
    }
    if (reply->status != 200) co_return authResult{std::nullopt, Error{401, std::nullopt}};

    logger.info(
        "msg", platform::logfmt::bytes(redactSecrets(reply->body, {token, cookie, sentCookie})));

    // A body cut short is no document, even when what arrived would parse.
    const std::string_view document = reply->bodyCutShort ? std::string_view() : std::string_view(reply->body);
    std::optional<std::string> restriction;
    if (mode == ValidationMode::keystone) {
        restriction = restrictionOf(readValidatedToken(document).Token, r);
    } else {
        restriction = restrictionOf(readSession(document), r);
    }
    if (!restriction) co_return authResult{std::nullopt, Error{401, std::nullopt}};

    tokens.set(key, *restriction, platform::cache::ttlFromSeconds(cfg.CacheItemTTL));
    co_return authResult{std::move(restriction), std::nullopt};
}

}  // namespace quellar
