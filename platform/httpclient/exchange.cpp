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

// What one request of an exchange sends, and which replies' bodies it
// reads (ClientRequest).
struct Hop {
    std::string method;
    // Either the origin, parsed once, and the path and query to ask it for,
    // or (after a redirect, or when the caller gave one) an absolute URL.
    const RequestOrigin* origin = nullptr;
    std::string target;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long readBodyOnlyForStatus = 0;
    bool keepBodyCutShort = false;
};

// The hop's URL as text: for failures, redirects and choosing a proxy.
std::string urlOf(const Hop& hop) {
    if (hop.origin == nullptr) return hop.url;
    std::string url;
    url.reserve(hop.origin->text().size() + hop.target.size());
    url.append(hop.origin->text()).append(hop.target);
    return url;
}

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
std::optional<HopReply> replyKeptDespite(const Hop& hop, ResponseReader& reader, const ExchangeAbort& abort,
                                         error_code readError) {
    if (abort.cancelled() && !abort.timedOut()) return std::nullopt;
    if (reader.bodySkipped()) return HopReply{std::nullopt, reader.status(), {}, reader.location()};
    const bool broken = readError || abort.timedOut();
    if (!hop.keepBodyCutShort || !broken || !reader.is_header_done()) return std::nullopt;
    if (readError == boost::system::errc::not_enough_memory) return std::nullopt;
    // Past the client's own bound the body is cut short; past the ceiling
    // nothing is kept.
    const bool overBound = readError == http::error::body_limit && reader.overBodyBound();
    if (readError == http::error::body_limit && !overBound) return std::nullopt;
    return HopReply{std::nullopt, reader.status(), std::move(reader.body()), reader.location(), !reader.is_done(),
                    overBound};
}

// Sends one request and reads its reply on a connection of the calling
// thread's pool, or a new one. A pooled connection that the backend has
// closed meanwhile (the reply has not begun) is replaced by a new one once.
asio::awaitable<HopReply> sendHop(asio::io_context& io, const std::shared_ptr<const ClientConfig>& config,
                                  const Hop& hop, const HopTarget& target, std::string_view proxyUrl,
                                  const HttpProxy* proxy, const TenantKey& tenant, AnswerBudget::Answer* answer,
                                  ExchangeAbort& abort) {
    const ClientConfig& settings = *config;
    const OriginKey key{target.tls, target.host, target.portOrDefault(), proxyUrl};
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
            asio::ssl::context* tls = nullptr;
            std::shared_ptr<TlsSessionHolder> session;
            if (target.tls) {
                auto& pool = ConnectionPoolService::of(io);
                auto context = pool.tlsContext(config);
                if (!context) co_return failedHop(context.error());
                tls = context.value();
                session = pool.tlsSession(config, key);
            }
            auto established = co_await establish(io, target, proxy, tls, std::move(session), settings, abort);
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
        // be retried on a new connection.
        std::optional<ResponseReader> reader;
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
        if (auto kept = replyKeptDespite(hop, *reader, abort, readError)) co_return std::move(*kept);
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

        HopReply reply{std::nullopt, reader->status(), std::move(reader->body()), reader->location()};
        // Kept, for this tenant only, when both sides mean to go on with
        // HTTP/1.1 and no stray bytes follow the reply; the pool checks it
        // again when it is taken.
        if (reader->keep_alive() && reader->version() == 11 && !connection->holdsUnreadInput()) {
            ConnectionPoolService::of(io).give(config, key, tenant, std::move(connection));
        }
        co_return reply;
    }
}

std::string timeLimitReason(const ClientConfig& config) {
    return "Timeout was reached: the exchange took longer than " + std::to_string(config.totalTimeout.count()) +
           " ms";
}

}  // namespace

asio::awaitable<Result<ClientResponse>> performExchange(const std::shared_ptr<const ClientConfig>& client,
                                                        AnswerBudget* answers, ClientRequest request,
                                                        platform::async::Cancellation cancel) {
    // Failures name the first request's method, as the caller asked for it.
    const std::string operation = request.method;
    Hop hop{std::move(request.method),  request.origin,
            std::move(request.target),  std::move(request.url),
            std::move(request.headers), std::move(request.body),
            request.readBodyOnlyForStatus, request.keepBodyCutShort};
    try {
        auto executor = co_await asio::this_coro::executor;
        asio::io_context* io = ioContextOf(executor);
        if (io == nullptr) {
            co_return exchangeFailure(operation, urlOf(hop), "the HTTP client runs only on an io_context");
        }
        // Taken before the first suspension, while `client` is still the caller's.
        const std::shared_ptr<const ClientConfig> config = ConnectionPoolService::of(*io).pinned(client);
        if (cancel.cancelled()) co_return exchangeFailure(operation, urlOf(hop), "context canceled");
        auto abort = std::make_shared<ExchangeAbort>(executor);
        auto subscription = cancel.subscribe([abort] { ExchangeAbort::request(abort); });
        // The limit on the whole exchange abandons it as a cancellation
        // would. It goes with this frame, so it never outlives the exchange.
        auto expire = [abort] { abort->expire(); };
        std::optional<platform::async::Deadline> limit;
        std::optional<platform::async::Deadline::Ending<decltype(expire)>> limitEnds;
        if (config->totalTimeout.count() > 0) {
            limit.emplace(executor);
            limit->expiresAfter(config->totalTimeout);
            limitEnds.emplace(*limit, expire);
        }
        auto failure = [&](std::string_view reason) {
            return exchangeFailure(operation, urlOf(hop), abort->timedOut() ? timeLimitReason(*config) : reason);
        };

        // The room of the answer in the process's budget, if the client has
        // one: the final reply's body comes back with its lease.
        std::optional<AnswerBudget::Answer> answer;
        if (answers != nullptr) answer.emplace(*answers, request.tenant);

        // Whose connections the exchange may use, kept as a digest only.
        const TenantKey tenant = tenantKey(request.tenant);
        bool credentialsDropped = false;
        for (int redirects = 0;;) {
            if (abort->cancelled()) co_return failure("context canceled");
            HopTarget target;
            if (hop.origin != nullptr) {
                // Taken as it is: the origin was parsed once, the target is
                // only checked to be one the request line can carry.
                if (!fitsOriginForm(hop.target)) {
                    co_return exchangeFailure(operation, urlOf(hop), "URL using bad/illegal format or missing URL");
                }
                target = hop.origin->target(hop.target);
            } else if (!splitPlainUrl(hop.url, target)) {
                if (auto valid = checkRequestUrl(hop.url); !valid) {
                    co_return exchangeFailure(operation, hop.url, valid.error());
                }
                if (!fitsRequestLine(hop.url)) {
                    co_return exchangeFailure(operation, hop.url, "URL using bad/illegal format or missing URL");
                }
                target = splitCheckedUrl(hop.url);
            }
            std::string proxyUrl;
            std::optional<HttpProxy> proxy;
            if (proxiesConfigured(*config)) {
                // The choice depends on scheme, host and port alone.
                proxyUrl = proxyFor(hop.origin != nullptr ? std::string_view(hop.origin->text()) : hop.url,
                                    config->environmentProxies);
                if (!proxyUrl.empty()) {
                    auto parsed = parseHttpProxy(proxyUrl);
                    if (!parsed) co_return exchangeFailure(operation, urlOf(hop), parsed.error());
                    proxy = std::move(parsed).value();
                }
            }

            HopReply reply = co_await sendHop(*io, config, hop, target, proxyUrl, proxy ? &*proxy : nullptr, tenant,
                                              answer ? &*answer : nullptr, *abort);
            if (reply.failure) co_return failure(*reply.failure);
            std::string next;
            if (isFollowedRedirect(reply.status) && !reply.location.empty() && !reply.bodyCutShort) {
                next = resolveLocation(urlOf(hop), reply.location);
            }
            if (next.empty()) {
                ClientResponse response{reply.status, std::move(reply.body), reply.bodyCutShort};
                response.bodyOverLimit = reply.bodyOverLimit;
                if (answer) response.lease = std::move(*answer).lease();
                co_return response;
            }
            if (answer) answer->clear();  // a redirect's body is not relayed

            if (++redirects >= config->maxRedirectReplies) {
                co_return exchangeFailure(operation, next, "stopped after " + std::to_string(redirects) + " redirects");
            }
            const bool crossOrigin = !sameOrigin(urlOf(hop), next);
            if (crossOrigin && config->redirectsStayOnOrigin) {
                co_return exchangeFailure(operation, next, "refused a redirect to another origin");
            }
            // Once credentials have left for another origin's request they
            // stay dropped, also if a later redirect leads back.
            if (!credentialsDropped && crossOrigin) {
                credentialsDropped = true;
                dropHeaders(hop.headers, config->headersDroppedOnCrossOriginRedirect);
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
        }
    } catch (const std::exception& e) {
        co_return exchangeFailure(operation, urlOf(hop), e.what());
    }
}

}  // namespace platform::httpclient
