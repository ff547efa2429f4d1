#include "platform/httpclient/http_client.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "platform/httpclient/curl_service.h"
#include "platform/httpclient/proxy.h"
#include "platform/httpclient/redirect.h"
#include "platform/httpclient/transfer.h"
#include "platform/url/url.h"

namespace platform::httpclient {

namespace asio = boost::asio;
using platform::Failure;
using platform::Result;

namespace {

// "GET" -> "Get", as failures name the operation.
std::string operationName(std::string_view method) {
    std::string name(method);
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    return name;
}

// The URL as a failure may show it: a password in its userinfo (an
// operator's credential for the peer) becomes "***", since failures are logged.
std::string redactedUrl(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    auto authorityStart = scheme + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    auto at = url.rfind('@', authorityEnd);
    if (at == std::string_view::npos || at < authorityStart) return std::string(url);
    auto colon = url.find(':', authorityStart);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out.append("***").append(url.substr(at));
    return out;
}

Failure failure(std::string_view method, std::string_view url, std::string_view reason) {
    std::string message = operationName(method);
    message.append(" \"").append(redactedUrl(url)).append("\": ").append(reason);
    return Failure{std::move(message)};
}

std::string curlReason(CURLcode code, const char* detail) {
    std::string reason = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        std::string_view text(detail);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        reason.append(": ").append(text);
    }
    return reason;
}

// curl would read "http:///x" as host "x", so the host is checked with the
// strict parser before curl sees the URL.
platform::Status checkUrl(const std::string& url) {
    auto parsed = platform::url::parseUrl(url);
    if (!parsed) return parsed.failure();
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return Failure{"unsupported protocol scheme \"" + parsed->scheme + "\""};
    }
    if (parsed->host.empty()) return Failure{"http: no Host in request URL"};
    return platform::okStatus();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

void dropHeaders(std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& names) {
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return equalsIgnoringCase(header.first, name); });
    });
}

template <typename Executor>
asio::io_context* contextIf(const asio::any_io_executor& executor) {
    if (const auto* target = executor.target<Executor>()) return &asio::query(*target, asio::execution::context);
    if (const auto* strand = executor.target<asio::strand<Executor>>()) {
        return &asio::query(strand->get_inner_executor(), asio::execution::context);
    }
    return nullptr;
}

// The io_context behind a coroutine's executor (plain or a strand of it).
asio::io_context* ioContextOf(const asio::any_io_executor& executor) {
    using Untracked = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Untracked>(),
                                                       asio::execution::outstanding_work.tracked))>;
    if (auto* io = contextIf<Untracked>(executor)) return io;
    return contextIf<Tracked>(executor);
}

}  // namespace

HttpClient::HttpClient(ClientConfig config) : config_(std::make_shared<const ClientConfig>(std::move(config))) {}

asio::awaitable<Result<ClientResponse>> HttpClient::execute(ClientRequest request,
                                                            platform::async::Cancellation cancel) const {
    // Held for the whole exchange: the client may go away meanwhile.
    std::shared_ptr<const ClientConfig> config = config_;
    // Failures name the first request's method, as the caller asked for it.
    const std::string operation = request.method;
    std::string url = request.url;
    const bool keepBodyCutShort = request.keepBodyCutShort;
    try {
        auto executor = co_await asio::this_coro::executor;
        asio::io_context* io = ioContextOf(executor);
        if (io == nullptr) co_return failure(operation, url, "the HTTP client runs only on an io_context");
        // Through the generic overload: the service is keyed by its type.
        auto& context = static_cast<asio::execution_context&>(*io);
        CurlMulti& multi = asio::use_service<CurlService>(context).multiFor(*io, config);

        auto transfer = multi.newTransfer();
        if (!transfer->easy) co_return failure(operation, url, "could not create a curl handle");
        // May fire on any thread, also while the context tears the multi down.
        auto subscription = cancel.subscribe(
            [target = multi.cancelTarget(), weak = std::weak_ptr<Transfer>(transfer)] { target->cancel(weak); });

        HopRequest& hop = transfer->request;
        hop.method = std::move(request.method);
        hop.url = std::move(request.url);
        hop.body = std::move(request.body);
        hop.headers = std::move(request.headers);
        hop.readBodyOnlyForStatus = request.readBodyOnlyForStatus;

        const auto deadline = std::chrono::steady_clock::now() + config->totalTimeout;
        bool credentialsDropped = false;
        for (int redirects = 0;;) {
            url = hop.url;
            if (cancel.cancelled()) co_return failure(operation, url, "context canceled");
            if (auto valid = checkUrl(hop.url); !valid) co_return failure(operation, url, valid.error());
            if (config->totalTimeout.count() > 0) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    co_return failure(operation, url,
                                      "Timeout was reached: the exchange took longer than " +
                                          std::to_string(config->totalTimeout.count()) + " ms");
                }
                hop.timeout = left;
            }
            hop.proxy = config->proxyFromEnvironment ? proxyFor(hop.url, config->environmentProxies) : std::string();
            if (auto configured = configure(*transfer, *config); !configured) {
                co_return failure(operation, url, configured.error());
            }

            const Performed performed = co_await multi.asyncPerform(transfer, asio::use_awaitable);
            if (performed.abandoned) co_return failure(operation, url, "context canceled");
            CURL* easy = transfer->easy.get();
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (performed.code != CURLE_OK) {
                if (transfer->bodySkipped) co_return ClientResponse{status, {}};
                if (keepBodyCutShort && transfer->headerComplete && !transfer->bodyWriteFailed) {
                    co_return ClientResponse{status, std::move(transfer->body), true};
                }
                co_return failure(operation, url, curlReason(performed.code, transfer->errorBuffer));
            }

            char* location = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
            if (!isFollowedRedirect(status) || location == nullptr || *location == '\0') {
                co_return ClientResponse{status, std::move(transfer->body)};
            }

            std::string next(location);
            if (++redirects >= config->maxRedirectReplies) {
                co_return failure(operation, next, "stopped after " + std::to_string(redirects) + " redirects");
            }
            // Once credentials have left for another origin's request they
            // stay dropped, also if a later redirect leads back.
            if (!credentialsDropped && !sameOrigin(hop.url, next)) {
                credentialsDropped = true;
                dropHeaders(hop.headers, config->headersDroppedOnCrossOriginRedirect);
            }
            hop.method = redirectMethod(status, hop.method);
            if (!redirectKeepsBody(status)) {
                hop.body.clear();
                dropHeaders(hop.headers, {"Content-Type", "Content-Length"});
            }
            hop.url = std::move(next);
        }
    } catch (const std::exception& e) {
        co_return failure(operation, url, e.what());
    }
}

}  // namespace platform::httpclient
