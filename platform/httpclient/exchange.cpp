#include "platform/httpclient/exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>

#include "platform/async/deadline.h"
#include "platform/budget/answer_budget.h"
#include "platform/httpclient/outbound_connection.h"
#include "platform/httpclient/connection_pool.h"
#include "platform/httpclient/exchange_abort.h"
#include "platform/httpclient/exchange_support.h"
#include "platform/httpclient/hop_target.h"
#include "platform/httpclient/proxy.h"
#include "platform/httpclient/redirect.h"
#include "platform/httpclient/request_head.h"
#include "platform/httpclient/request_origin.h"
#include "platform/httpclient/response_reader.h"
#include "platform/httpclient/tenant_key.h"
#include "platform/httpclient/tls_session.h"

namespace platform::httpclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using platform::Result;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The request of the exchange is also its hop: what one request sends, and
// which replies' bodies it reads. It is either the origin, parsed once, and
// the path and query to ask it for, or (after a redirect, or when the caller
// gave one) an absolute URL; a redirect rewrites it in place.
using Hop = ClientRequest;

// The hop's URL as text: for failures, redirects and choosing a proxy.
std::string urlOf(const Hop& hop) {
    if (hop.origin == nullptr) return hop.url;
    std::string url;
    url.reserve(hop.origin->text().size() + hop.target.size());
    url.append(hop.origin->text()).append(hop.target);
    return url;
}

// The proxy a hop goes through, when the environment names one for it.
struct ProxyRoute {
    std::string url;
    HttpProxy proxy;
};

// What one request brought back: a reply, or the reason it failed.
struct HopReply {
    std::optional<std::string> failure;
    int status = 0;
    std::string body;
    std::string location;
    bool bodyCutShort = false;
    bool bodyOverLimit = false;
};

HopReply failedHop(std::string reason) {
    HopReply reply;
    reply.failure = std::move(reason);
    return reply;
}

bool proxiesConfigured(const ClientConfig& config) {
    const ProxyEnv& env = config.environmentProxies;
    return config.proxyFromEnvironment && !(env.httpProxy.empty() && env.httpsProxy.empty() && env.allProxy.empty());
}

// The absolute URL a Location leads to from `current`; empty when it
// cannot be read, and the reply is then final.
std::string resolveLocation(std::string_view current, std::string_view location) {
    auto base = boost::urls::parse_uri(current);
    auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference) return {};
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *reference, resolved)) return {};
    resolved.remove_fragment();
    // An empty query ("/x?") is no query, as the URL has always been read.
    if (resolved.has_query() && resolved.encoded_query().empty()) resolved.remove_query();
    return std::string(resolved.buffer());
}

// Reads one reply into `reader`, through the connection's read buffer,
// whose bound is what a header, a chunk-size line or a trailer section may
// take. A reader out of answer room has the rest wait in the buffer, and
// nothing more is read from the backend, until the answer gets more.
template <typename Stream>
asio::awaitable<error_code> readReply(Stream& stream, OutboundConnection& connection, ResponseReader& reader,
                                      AnswerBudget::Answer* answer, ExchangeAbort& abort) {
    auto& buffer = connection.buffer;
    for (;;) {
        if (buffer.size() != 0) {
            error_code ec;
            buffer.consume(reader.put(buffer.data(), ec));
            if (ec == http::error::need_buffer && answer != nullptr) {
                asio::cancellation_signal cancelWait;
                bool granted = false;
                platform::budget::Lease grant;
                {
                    const ExchangeAbort::Watching watching(abort, &cancelWait);
                    std::tie(granted, grant) = co_await answer->grow(
                        reader.roomWanted(), asio::bind_cancellation_slot(cancelWait.slot(), kAwait));
                }
                if (!granted) co_return asio::error::operation_aborted;
                answer->add(std::move(grant));
                continue;
            }
            if (ec && ec != http::error::need_more) co_return ec;
            if (reader.is_done()) co_return error_code();
        }
        const std::size_t room = std::min<std::size_t>(64 * 1024, buffer.max_size() - buffer.size());
        if (room == 0) co_return http::error::buffer_overflow;
        auto [readError, read] = co_await stream.async_read_some(buffer.prepare(room), kAwait);
        buffer.commit(read);
        if (readError == asio::error::eof) {
            if (!reader.got_some()) co_return http::error::end_of_stream;
            // Only a body that runs to the end of the stream ends here.
            error_code ec;
            reader.put_eof(ec);
            co_return ec;
        }
        if (readError) co_return readError;
    }
}

// A reply whose read did not end cleanly that the caller still takes, as
// its request asked: one whose body was left unread for its status, or one
// whose body broke off (or ran into the time limit) after a whole header.
// Neither connection is kept. Nothing is kept once the caller has gone.
// Filled into `kept` (false: the read failed).
bool keptDespite(const Hop& hop, ResponseReader& reader, const ExchangeAbort& abort, error_code readError,
                 HopReply& kept) {
    if (abort.cancelled() && !abort.timedOut()) return false;
    if (reader.bodySkipped()) {
        kept = HopReply{std::nullopt, reader.status(), {}, reader.location()};
        return true;
    }
    const bool broken = readError || abort.timedOut();
    if (!hop.keepBodyCutShort || !broken || !reader.is_header_done()) return false;
    if (readError == boost::system::errc::not_enough_memory) return false;
    // Past the client's own bound the body is cut short; past the ceiling
    // nothing is kept.
    const bool overBound = readError == http::error::body_limit && reader.overBodyBound();
    if (readError == http::error::body_limit && !overBound) return false;
    kept = HopReply{std::nullopt, reader.status(), std::move(reader.body()), reader.location(), !reader.is_done(),
                    overBound};
    return true;
}

// A new connection for a hop, TLS resuming the origin's session. A frame of
// its own, since most hops take a kept one.
asio::awaitable<Result<std::unique_ptr<OutboundConnection>>> connectNew(
    asio::io_context& io, const std::shared_ptr<const ClientConfig>& config, const OriginKey& key,
    const HopTarget& target, const HttpProxy* proxy, ExchangeAbort& abort) {
    asio::ssl::context* tls = nullptr;
    std::shared_ptr<TlsSessionHolder> session;
    if (target.tls) {
        auto& pool = ConnectionPoolService::of(io);
        auto context = pool.tlsContext(config);
        if (!context) co_return context.failure();
        tls = context.value();
        session = pool.tlsSession(config, key);
    }
    co_return co_await establish(io, target, proxy, tls, std::move(session), *config, abort);
}

// Sends one request and reads its reply on a connection of the calling
// thread's pool, or a new one. A pooled connection that the backend has
// closed meanwhile (the reply has not begun) is replaced by a new one once.
asio::awaitable<HopReply> sendHop(asio::io_context& io, const std::shared_ptr<const ClientConfig>& config,
                                  const Hop& hop, const HopTarget& target, const ProxyRoute* route,
                                  AnswerBudget::Answer* answer, ExchangeAbort& abort) {
    const ClientConfig& settings = *config;
    // Whose connections the exchange may use, kept as a digest only.
    const TenantKey tenant = tenantKey(hop.tenant);
    const HttpProxy* proxy = route != nullptr ? &route->proxy : nullptr;
    const OriginKey key{target.tls, target.host, target.portOrDefault(),
                        route != nullptr ? std::string_view(route->url) : std::string_view()};
    const bool absoluteForm = proxy != nullptr && !target.tls;
    const RequestHead head{hop.method,
                           &target,
                           absoluteForm,
                           proxy != nullptr ? std::string_view(proxy->authorization) : std::string_view(),
                           settings.userAgent,
                           &hop.headers,
                           hop.body};
    const bool replyToHead = hop.method == "HEAD";

    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<OutboundConnection> connection;
        if (attempt == 0) connection = ConnectionPoolService::of(io).take(config.get(), key, tenant);
        const bool reused = connection != nullptr;
        if (!reused) {
            auto established = co_await connectNew(io, config, key, target, proxy, abort);
            if (!established) co_return failedHop(established.error());
            connection = std::move(established).value();
        }

        std::optional<ExchangeAbort::Watching> watching;
        watching.emplace(abort, connection.get());
        serialiseRequest(head, connection->request);
        // The stream calls are written out (no helper coroutines): each
        // coroutine in the chain would be one more frame per request.
        error_code writeError, readError;
        std::size_t transferred = 0;
        const auto bytes = asio::buffer(connection->request);
        if (connection->tls) {
            std::tie(writeError, transferred) = co_await asio::async_write(*connection->tls, bytes, kAwait);
        } else {
            std::tie(writeError, transferred) = co_await asio::async_write(connection->socket, bytes, kAwait);
        }
        // Interim replies are read past, each with a fresh reader, until the
        // final one. Whether any reply began decides whether a failure may
        // be retried on a new connection. The reader is the connection's, so
        // that this frame stays small enough for the threads' recycled
        // coroutine memory.
        auto& reader = connection->reader;
        reader.emplace(replyToHead, answer);
        reader->readBodyOnlyForStatus(hop.readBodyOnlyForStatus);
        reader->limitBody(settings.maxBodyBytes);
        bool replyBegan = false;
        while (!writeError && !readError && !abort.cancelled()) {
            if (connection->tls) {
                readError = co_await readReply(*connection->tls, *connection, *reader, answer, abort);
            } else {
                readError = co_await readReply(connection->socket, *connection, *reader, answer, abort);
            }
            replyBegan = replyBegan || reader->got_some();
            if (readError || !reader->interim()) break;
            reader.emplace(replyToHead, answer);
            reader->readBodyOnlyForStatus(hop.readBodyOnlyForStatus);
            reader->limitBody(settings.maxBodyBytes);
        }
        watching.reset();
        HopReply reply;
        if (keptDespite(hop, *reader, abort, readError, reply)) co_return reply;
        if (abort.cancelled()) co_return failedHop("context canceled");
        if (writeError || readError) {
            // Closed by the backend while it sat in the pool: nothing of the
            // reply came, so the request is sent again on a new connection.
            if (reused && !replyBegan) continue;
            if (answer != nullptr) answer->clear();
            if (writeError) co_return failedHop("Failure when sending data to the peer: " + writeError.message());
            if (readError == http::error::end_of_stream) co_return failedHop("Empty reply from server");
            co_return failedHop("Failure when receiving data from the peer: " + readError.message());
        }
        // An upgrade was never asked for: what follows is not HTTP.
        if (reader->status() == 101) co_return failedHop("Received HTTP code 101 from server, never asked for");

        reply = HopReply{std::nullopt, reader->status(), std::move(reader->body()), reader->location()};
        // Kept, for this tenant only, when both sides mean to go on with
        // HTTP/1.1 and no stray bytes follow the reply; the pool checks it
        // again when it is taken.
        const bool keep = reader->keep_alive() && reader->version() == 11 && !connection->holdsUnreadInput();
        reader.reset();  // it points at this exchange's answer
        if (keep) ConnectionPoolService::of(io).give(config, key, tenant, std::move(connection));
        co_return reply;
    }
}

std::string timeLimitReason(const ClientConfig& config) {
    return "Timeout was reached: the exchange took longer than " + std::to_string(config.totalTimeout.count()) +
           " ms";
}

// The work between a hop's requests is done in these plain functions rather
// than in the exchange's coroutine: every local of a coroutine lives in its
// frame, and only frames of at most 1,020 bytes are recycled by the thread
// (Asio's limit), the others cost a malloc and a free per exchange. The
// exchange's and sendHop's frames are just below it; a size=... line above
// 1,020 in `STACKS=1 bench/proxy/run-counts.sh`, or a memalign count near one
// per request there, shows one that outgrew it.

// A failure to end the exchange with, or nothing.
using Outcome = std::optional<platform::Failure>;

// Where the hop goes, into `target`; a failure when its URL cannot be
// requested.
Outcome targetOf(std::string_view operation, const Hop& hop, HopTarget& target) {
    if (hop.origin != nullptr) {
        // Taken as it is: the origin was parsed once, the target is only
        // checked to be one the request line can carry.
        if (!fitsOriginForm(hop.target)) {
            return exchangeFailure(operation, urlOf(hop), "URL using bad/illegal format or missing URL");
        }
        target = hop.origin->target(hop.target);
        return std::nullopt;
    }
    if (splitPlainUrl(hop.url, target)) return std::nullopt;
    if (auto valid = checkRequestUrl(hop.url); !valid) return exchangeFailure(operation, hop.url, valid.error());
    if (!fitsRequestLine(hop.url)) {
        return exchangeFailure(operation, hop.url, "URL using bad/illegal format or missing URL");
    }
    target = splitCheckedUrl(hop.url);
    return std::nullopt;
}

// The proxy the hop goes through, into `route` (none: straight to it).
Outcome proxyOf(std::string_view operation, const Hop& hop, const ClientConfig& config,
                std::unique_ptr<ProxyRoute>& route) {
    route.reset();
    if (!proxiesConfigured(config)) return std::nullopt;
    // The choice depends on scheme, host and port alone.
    std::string proxyUrl =
        proxyFor(hop.origin != nullptr ? std::string_view(hop.origin->text()) : hop.url, config.environmentProxies);
    if (proxyUrl.empty()) return std::nullopt;
    auto parsed = parseHttpProxy(proxyUrl);
    if (!parsed) return exchangeFailure(operation, urlOf(hop), parsed.error());
    route = std::make_unique<ProxyRoute>(ProxyRoute{std::move(proxyUrl), std::move(parsed).value()});
    return std::nullopt;
}

// What the exchange carries from one hop to the next.
struct Redirects {
    int followed = 0;
    // Once credentials have left for another origin's request they stay
    // dropped, also if a later redirect leads back.
    bool credentialsDropped = false;
};

// The reply relayed to the caller, with its room in the answer budget.
ClientResponse responseOf(HopReply& reply, std::optional<AnswerBudget::Answer>& answer) {
    ClientResponse response{reply.status, std::move(reply.body), reply.bodyCutShort};
    response.bodyOverLimit = reply.bodyOverLimit;
    if (answer) response.lease = std::move(*answer).lease();
    return response;
}

enum class AfterReply { relay, follow, fail };

// After a hop's reply: relay it, fail (into `failed`), or follow a redirect,
// with the hop rewritten in place for its request.
AfterReply afterReply(std::string_view operation, Hop& hop, const HopReply& reply, const ClientConfig& config,
                      std::optional<AnswerBudget::Answer>& answer, Redirects& redirects, Outcome& failed) {
    std::string next;
    if (isFollowedRedirect(reply.status) && !reply.location.empty() && !reply.bodyCutShort) {
        next = resolveLocation(urlOf(hop), reply.location);
    }
    if (next.empty()) return AfterReply::relay;
    if (answer) answer->clear();  // a redirect's body is not relayed

    if (++redirects.followed >= config.maxRedirectReplies) {
        failed = exchangeFailure(operation, next, "stopped after " + std::to_string(redirects.followed) + " redirects");
        return AfterReply::fail;
    }
    const bool crossOrigin = !sameOrigin(urlOf(hop), next);
    if (crossOrigin && config.redirectsStayOnOrigin) {
        failed = exchangeFailure(operation, next, "refused a redirect to another origin");
        return AfterReply::fail;
    }
    if (!redirects.credentialsDropped && crossOrigin) {
        redirects.credentialsDropped = true;
        dropHeaders(hop.headers, config.headersDroppedOnCrossOriginRedirect);
    }
    hop.method = redirectMethod(reply.status, hop.method);
    if (!redirectKeepsBody(reply.status)) {
        hop.body.clear();
        dropHeaders(hop.headers, {"Content-Type", "Content-Length"});
    }
    // Where a redirect leads is a URL, written by the backend.
    hop.origin = nullptr;
    hop.target.clear();
    hop.url = std::move(next);
    return AfterReply::follow;
}

platform::Failure failureOf(std::string_view operation, const Hop& hop, const ExchangeAbort& abort,
                            const ClientConfig& config, std::string_view reason) {
    return exchangeFailure(operation, urlOf(hop), abort.timedOut() ? timeLimitReason(config) : reason);
}

// The caller's cancellation, from any thread, and the time limit, on the
// exchange's executor, abandon it. Named types rather than lambdas, which
// would each take room in the exchange's frame as well.
struct AbortOnCancel {
    std::shared_ptr<ExchangeAbort> abort;
    void operator()() const { ExchangeAbort::request(abort); }
};
struct ExpireAtLimit {
    std::shared_ptr<ExchangeAbort> abort;
    void operator()() const { abort->expire(); }
};

}  // namespace

asio::awaitable<Result<ClientResponse>> performExchange(const std::shared_ptr<const ClientConfig>& client,
                                                        AnswerBudget* answers, ClientRequest hop,
                                                        platform::async::Cancellation cancel) {
    // Failures name the first request's method, as the caller asked for it.
    const std::string operation = hop.method;
    try {
        // Also the exchange's executor, kept by the abort only.
        auto abort = std::make_shared<ExchangeAbort>(co_await asio::this_coro::executor);
        asio::io_context* io = ioContextOf(abort->executor());
        if (io == nullptr) {
            co_return exchangeFailure(operation, urlOf(hop), "the HTTP client runs only on an io_context");
        }
        // Taken before the first suspension, while `client` is still the caller's.
        const std::shared_ptr<const ClientConfig> config = ConnectionPoolService::of(*io).pinned(client);
        if (cancel.cancelled()) co_return exchangeFailure(operation, urlOf(hop), "context canceled");
        const platform::async::OnCancel<AbortOnCancel> onCancel(cancel, AbortOnCancel{abort});
        // The limit on the whole exchange abandons it as a cancellation
        // would. It goes with this frame, so it never outlives the exchange.
        std::optional<platform::async::Deadline> limit;
        std::optional<platform::async::Deadline::Ending<ExpireAtLimit>> limitEnds;
        if (config->totalTimeout.count() > 0) {
            limit.emplace(abort->executor());
            limit->expiresAfter(config->totalTimeout);
            limitEnds.emplace(*limit, ExpireAtLimit{abort});
        }

        // The room of the answer in the process's budget, if the client has
        // one: the final reply's body comes back with its lease.
        std::optional<AnswerBudget::Answer> answer;
        if (answers != nullptr) answer.emplace(*answers, hop.tenant);

        Redirects redirects;
        HopTarget target;
        // Held apart: most exchanges go through no proxy.
        std::unique_ptr<ProxyRoute> route;
        Outcome outcome;
        AnswerBudget::Answer* const answerRoom = answer ? &*answer : nullptr;
        for (;;) {
            if (abort->cancelled()) co_return failureOf(operation, hop, *abort, *config, "context canceled");
            if ((outcome = targetOf(operation, hop, target))) co_return std::move(*outcome);
            if ((outcome = proxyOf(operation, hop, *config, route))) co_return std::move(*outcome);
            HopReply reply = co_await sendHop(*io, config, hop, target, route.get(), answerRoom, *abort);
            if (reply.failure) co_return failureOf(operation, hop, *abort, *config, *reply.failure);
            switch (afterReply(operation, hop, reply, *config, answer, redirects, outcome)) {
                case AfterReply::relay:
                    co_return responseOf(reply, answer);
                case AfterReply::fail:
                    co_return std::move(*outcome);
                case AfterReply::follow:
                    break;
            }
        }
    } catch (const std::exception& e) {
        co_return exchangeFailure(operation, urlOf(hop), e.what());
    }
}

}  // namespace platform::httpclient
