// Query forwarding: the caller's expression is confined to the restriction
// and relayed to Prometheus; the answer comes back untouched.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quellar/confined_expressions.h"
#include "cmd/quellar/form_values.h"
#include "cmd/quellar/hang_up_log.h"
#include "cmd/quellar/quellar.h"
#include "platform/httpclient/exchange_support.h"
#include "platform/logfmt/logger.h"
#include "platform/url/param_views.h"
#include "platform/url/query_string.h"

namespace quellar {
namespace {

using platform::url::RawParam;

// One parameter of the forwarded query string: views into the caller's
// request (still encoded as sent) or, for the confined expression, its
// encoded form as the worker's cache holds it.
struct ForwardedParam {
    std::string_view key;    // encoded as sent; "query" reads as itself
    std::string_view value;  // encoded as sent, or as we encode it when `ourEncoding`
    bool ourEncoding = false;
};

// Body parameters come before URL parameters under the same key, so a POSTed
// range query keeps its start, end and step; the caller's own expression and
// the all-projects switch never reach Prometheus. Keys in ascending order of
// their decoded bytes, the values of one key in their order.
std::vector<ForwardedParam> forwardedParams(const platform::http::FormParams& form, std::string_view restricted) {
    std::vector<ForwardedParam> params;
    params.reserve(form.body.size() + form.url.size() + 1);
    for (const auto* source : {&form.body, &form.url}) {
        for (const RawParam& p : *source) {
            if (platform::url::formDecodesTo(p.key, "query") || platform::url::formDecodesTo(p.key, "all_projects")) {
                continue;
            }
            params.push_back(ForwardedParam{p.key, p.value});
        }
    }
    params.push_back(ForwardedParam{"query", restricted, true});
    std::stable_sort(params.begin(), params.end(), [](const ForwardedParam& a, const ForwardedParam& b) {
        return platform::url::compareFormDecoded(a.key, b.key) < 0;
    });
    return params;
}

std::size_t encodedLength(const std::vector<ForwardedParam>& params) {
    std::size_t length = 0;
    for (const auto& p : params) {
        length += platform::url::reencodedLength(p.key) + 2;
        length += p.ourEncoding ? p.value.size() : platform::url::reencodedLength(p.value);
    }
    return length == 0 ? 0 : length - 1;
}

void appendEncoded(std::string& out, const std::vector<ForwardedParam>& params) {
    bool first = true;
    for (const auto& p : params) {
        if (!first) out.push_back('&');
        first = false;
        platform::url::appendReencoded(out, p.key);
        out.push_back('=');
        if (p.ourEncoding) {
            out.append(p.value);
        } else {
            platform::url::appendReencoded(out, p.value);
        }
    }
}

// The caller's expression: body, then URL, then multipart fields; empty when
// none has one. Decoded into `decoded` only when it holds escapes.
std::string_view expressionOf(const platform::http::Request& r, std::string& decoded) {
    if (auto raw = rawFormOrUrlValue(r, "query")) {
        if (raw->find_first_of("%+") == std::string_view::npos) return *raw;
        decoded = platform::url::formDecoded(*raw);
        return decoded;
    }
    return multipartValue(r, "query").value_or(std::string_view());
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Quellar::query(platform::http::Request& r,
                                                     const std::string& restriction) const {
    // Parsed by authenticate already; a request that comes here another way is parsed now.
    if (auto parsed = parseParams(r); !parsed) co_return apiFuncResult{{}, Error{500, parsed.error()}};

    std::string decoded;
    // No expression at all is the empty text, which does not parse.
    // Encoded for the URL, from this thread's cache: used before anything is awaited.
    auto restricted = ConfinedExpressionCache::ofThisThread().encoded(restriction, expressionOf(r, decoded));
    if (!restricted) co_return apiFuncResult{{}, Error{500, restricted.error()}};
    decoded = std::string();

    // The route's own path: a caller may spell it with percent-escapes.
    const auto params = forwardedParams(paramsOf(r), restricted.value());
    const std::size_t queryLength = encodedLength(params);
    std::string url = prometheusClient.baseUrl.join(r.routePath, 1 + queryLength);
    if (url.size() + 1 + queryLength > kMaxForwardedUrl) {
        // Prometheus would refuse the request line; nothing is sent.
        std::string cause = "the forwarded URL would be " + std::to_string(url.size() + 1 + queryLength) +
                            " bytes long, more than " + std::to_string(kMaxForwardedUrl);
        logger.error("err", platform::logfmt::text(cause));
        co_return apiFuncResult{{}, Error{500, std::move(cause)}};
    }
    url += '?';
    appendEncoded(url, params);
    // The record is built only when it will be written: the value copies the
    // URL. A password in the Prometheus address is shown as "***", as in the
    // failures.
    if (logger.enabled(platform::logfmt::Severity::debug)) {
        logger.debug("msg", platform::logfmt::text(platform::httpclient::redactedUrl(url)));
    }

    // A named request, not a temporary in the co_await expression: g++ 12
    // mishandles class temporaries there (lambda closures, brace-initialised
    // aggregates): it may copy them bitwise and destroy them twice.
    platform::httpclient::ClientRequest request{r.method, std::move(url), {}, {}};
    // Answers share the client's budget fairly by project.
    request.tenant = restriction;
    // A project's queries beyond its share of Prometheus wait here, in
    // arrival order, and leave when their caller goes away.
    platform::budget::SlotLine::Slot slot = co_await shared->queriesInFlight.take(restriction, r.cancellation);
    if (!slot) co_return apiFuncResult{{}, Error{500, "the caller went away"}};
    auto reply = co_await prometheusClient.http.execute(std::move(request), r.cancellation);
    slot.reset();
    if (!reply) {
        if (r.cancellation.cancelled()) {
            logHangUp(logger, shared->queryHangUps, reply.error());
        } else {
            logger.error("err", platform::logfmt::text(reply.error()));
        }
        co_return apiFuncResult{{}, Error{500, reply.error()}};
    }
    co_return apiFuncResult{std::move(reply->body), std::nullopt, std::move(reply->lease)};
}

}  // namespace quellar
