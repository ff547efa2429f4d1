// Query forwarding: the caller's expression is confined to the restriction
// and relayed to Prometheus; the answer comes back untouched.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quellar/adjust.h"
#include "cmd/quellar/form_values.h"
#include "cmd/quellar/hang_up_log.h"
#include "cmd/quellar/quellar.h"
#include "platform/logfmt/logger.h"

namespace quellar {
namespace {

using platform::url::Param;

// Body parameters come before URL parameters under the same key, so a POSTed
// range query keeps its start, end and step; the caller's own expression and
// the all-projects switch never reach Prometheus. Built in the URL
// parameters' list: dropping the caller's expression from it leaves room for
// the confined one.
std::vector<Param> forwardedParams(std::vector<Param> bodyParams, std::vector<Param> urlParams,
                                   std::string restricted) {
    std::vector<Param> params = std::move(urlParams);
    params.insert(params.begin(), std::make_move_iterator(bodyParams.begin()),
                  std::make_move_iterator(bodyParams.end()));
    std::erase_if(params, [](const Param& p) { return p.key == "query" || p.key == "all_projects"; });
    params.push_back(Param{"query", std::move(restricted)});
    return params;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Quellar::query(platform::http::Request& r,
                                                     const std::string& restriction) const {
    auto bodyParams = formBodyParams(r);
    auto urlParams = platform::url::parseQuery(r.rawQuery);

    // Multipart fields are parsed only when the parameters have no expression.
    std::optional<std::string> multipartExpression;
    auto expression = bodyOrUrlValue(bodyParams, urlParams, "query");
    if (!expression && (multipartExpression = multipartValue(r, "query"))) expression = *multipartExpression;
    // No expression at all is the empty text, which does not parse.
    auto restricted = ExpressionAdjuster{}.Adjust(restriction, expression.value_or(""));
    if (!restricted) co_return apiFuncResult{{}, Error{500, restricted.error()}};

    // The route's own path: a caller may spell it with percent-escapes.
    auto params = forwardedParams(std::move(bodyParams), std::move(urlParams), std::move(restricted).value());
    std::string url = prometheusClient.baseUrl.join(r.routePath, 1 + platform::url::encodedQueryLength(params));
    url += '?';
    platform::url::appendEncodedQuery(url, params);
    // The record is built only when it will be written: the value copies the URL.
    if (logger.enabled(platform::logfmt::Severity::debug)) logger.debug("msg", platform::logfmt::text(url));

    // A named request, not a temporary in the co_await expression: g++ 12
    // mishandles class temporaries there (lambda closures, brace-initialised
    // aggregates): it may copy them bitwise and destroy them twice.
    platform::httpclient::ClientRequest request{r.method, std::move(url), {}, {}};
    // Answers share the client's budget fairly by project.
    request.tenant = restriction;
    // A project's queries beyond its share of Prometheus wait here, in
    // arrival order, and leave when their caller goes away.
    platform::async::SlotLine::Slot slot = co_await queriesInFlight.take(restriction, r.cancellation);
    if (!slot) co_return apiFuncResult{{}, Error{500, "the caller went away"}};
    auto reply = co_await prometheusClient.http.execute(std::move(request), r.cancellation);
    slot.reset();
    if (!reply) {
        if (r.cancellation.cancelled()) {
            logHangUp(logger, queryHangUps, reply.error());
        } else {
            logger.error("err", platform::logfmt::text(reply.error()));
        }
        co_return apiFuncResult{{}, Error{500, reply.error()}};
    }
    co_return apiFuncResult{std::move(reply->body), std::nullopt, std::move(reply->lease)};
}

}  // namespace quellar
