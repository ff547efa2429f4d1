// Query forwarding: the caller's expression is confined to the restriction
// and relayed to Prometheus; the answer comes back untouched.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "cmd/quellar/confined_expressions.h"
#include "cmd/quellar/form_values.h"
#include "cmd/quellar/hang_up_log.h"
#include "cmd/quellar/quellar.h"
#include "platform/httpclient/exchange_support.h"
#include "platform/httpclient/request_origin.h"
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

// The usual request has a handful of parameters: that many are sorted in
// room of the stack, more in a vector.
constexpr std::size_t kParamsInPlace = 16;

// Body parameters come before URL parameters under the same key, so a POSTed
// range query keeps its start, end and step; the caller's own expression and
// the all-projects switch never reach Prometheus. Keys in ascending order of
// their decoded bytes, the values of one key in their order.
class ForwardedParams {
public:
    ForwardedParams(const platform::http::FormParams& form, std::string_view restricted) {
        const std::size_t most = form.body.size() + form.url.size() + 1;
        if (most > kParamsInPlace) spilled_.reserve(most);
        for (const auto* source : {&form.body, &form.url}) {
            for (const RawParam& p : *source) {
                if (platform::url::formDecodesTo(p.key, "query") ||
                    platform::url::formDecodesTo(p.key, "all_projects")) {
                    continue;
                }
                add(ForwardedParam{p.key, p.value});
            }
        }
        add(ForwardedParam{"query", restricted, true});
        ForwardedParam* first = begin();
        ForwardedParam* last = first + size_;
        const auto before = [](const ForwardedParam& a, const ForwardedParam& b) {
            return platform::url::compareFormDecoded(a.key, b.key) < 0;
        };
        if (size_ <= kParamsInPlace) {
            // Insertion sort: stable, and no room of its own.
            for (ForwardedParam* i = first + 1; i < last; ++i) {
                ForwardedParam moving = *i;
                ForwardedParam* j = i;
                for (; j > first && before(moving, *(j - 1)); --j) *j = *(j - 1);
                *j = moving;
            }
        } else {
            std::stable_sort(first, last, before);
        }
    }

    const ForwardedParam* begin() const { return spilled_.empty() ? inPlace_.data() : spilled_.data(); }
    const ForwardedParam* end() const { return begin() + size_; }

private:
    ForwardedParam* begin() { return spilled_.empty() ? inPlace_.data() : spilled_.data(); }
    void add(const ForwardedParam& p) {
        if (spilled_.capacity() != 0) {
            spilled_.push_back(p);
        } else {
            inPlace_[size_] = p;
        }
        ++size_;
    }

    std::array<ForwardedParam, kParamsInPlace> inPlace_;
    std::vector<ForwardedParam> spilled_;
    std::size_t size_ = 0;
};

std::size_t encodedLength(const ForwardedParams& params) {
    std::size_t length = 0;
    for (const auto& p : params) {
        length += platform::url::reencodedLength(p.key) + 2;
        length += p.ourEncoding ? p.value.size() : platform::url::reencodedLength(p.value);
    }
    return length == 0 ? 0 : length - 1;
}

void appendEncoded(std::string& out, const ForwardedParams& params) {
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

// The caller's expression confined and encoded, from this thread's cache:
// body, then URL, then multipart fields; the empty text (which does not
// parse) when none has one. The text viewed lasts until the cache is used
// again, so it is used before anything is awaited.
platform::Result<std::string_view> confinedExpression(const platform::http::Request& r,
                                                      const std::string& restriction) {
    auto& cache = ConfinedExpressionCache::ofThisThread();
    if (auto raw = rawFormOrUrlValue(r, "query")) return cache.encodedFormValue(restriction, *raw);
    return cache.encoded(restriction, multipartValue(r, "query").value_or(std::string_view()));
}

// The request to Prometheus, written once: the origin parsed at start-up,
// and the target straight from the route's path (a caller may spell it with
// percent-escapes) and the parameters, as it goes on the request line.
// Fails when Prometheus would refuse the request line; nothing is sent.
platform::Status forwardedRequest(const PrometheusClient& prometheus, const platform::http::Request& r,
                                  std::string_view restricted, platform::httpclient::ClientRequest& request) {
    const ForwardedParams params(paramsOf(r), restricted);
    const std::size_t queryLength = encodedLength(params);
    request.method = r.method;
    std::string& text = prometheus.origin ? request.target : request.url;
    text = prometheus.joined(r.routePath, 1 + queryLength);
    const std::size_t length =
        (prometheus.origin ? prometheus.origin->text().size() : 0) + text.size() + 1 + queryLength;
    if (length > kMaxForwardedUrl) {
        return platform::Failure{"the forwarded URL would be " + std::to_string(length) + " bytes long, more than " +
                                 std::to_string(kMaxForwardedUrl)};
    }
    text += '?';
    appendEncoded(text, params);
    if (prometheus.origin) request.origin = &*prometheus.origin;
    return platform::okStatus();
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Quellar::query(platform::http::Request& r, platform::http::RequestBody& body,
                                                     const std::string& restriction) const {
    // Read and parsed by authenticate already (a second read answers as the
    // first did); a request that comes here another way is read and parsed now.
    // Asked twice rather than held: nothing more may live in this frame,
    // which is just small enough for the thread's recycled coroutine memory.
    if (!body.readAtOnce(r)) {
        if (!co_await body.read(r)) co_return apiFuncResult{{}, Error{500, std::nullopt}};
    } else if (!*body.readAtOnce(r)) {
        co_return apiFuncResult{{}, Error{500, std::nullopt}};
    }
    if (auto parsed = parseParams(r); !parsed) co_return apiFuncResult{{}, Error{500, parsed.error()}};

    auto restricted = confinedExpression(r, restriction);
    if (!restricted) co_return apiFuncResult{{}, Error{500, restricted.error()}};
    // A named request, not a temporary in the co_await expression: g++ 12
    // mishandles class temporaries there (lambda closures, brace-initialised
    // aggregates): it may copy them bitwise and destroy them twice. Filled in
    // place: the coroutine's frame holds one request, not two.
    platform::httpclient::ClientRequest request;
    if (auto built = forwardedRequest(prometheusClient, r, restricted.value(), request); !built) {
        logger.error("err", platform::logfmt::text(built.error()));
        co_return apiFuncResult{{}, Error{500, built.error()}};
    }
    // The record is built only when it will be written: the value copies the
    // URL. A password in the Prometheus address is shown as "***", as in the
    // failures.
    if (logger.enabled(platform::logfmt::Severity::debug)) {
        const std::string url = request.origin ? request.origin->text() + request.target : request.url;
        logger.debug("msg", platform::logfmt::text(platform::httpclient::redactedUrl(url)));
    }
    // Answers share the client's budget fairly by project.
    request.tenant = restriction;
    // A project's queries beyond its share of Prometheus wait here, in
    // arrival order, and leave when their caller goes away.
    // Taken at once when free, which is the common case, without the frame
    // of a coroutine that take() would cost each query.
    platform::budget::SlotLine& inFlight = shared->queriesInFlight;
    platform::budget::SlotLine::Slot slot = inFlight.tryTake(restriction);
    if (!slot) slot = co_await inFlight.wait(restriction, r.cancellation, boost::asio::use_awaitable);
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
