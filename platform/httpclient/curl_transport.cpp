/*
 * Sends one request through the curl multi kept for its config and io_context, following redirects
 * in a loop of its own. One Transfer serves all hops: each pass checks for cancellation, the URL
 * and the time left, configures the transfer and waits for it. Then the pass either returns a
 * result or rewrites the transfer's request for the next hop. Failures come back as a Result that
 * names the URL concerned, and exceptions thrown on the way are turned into the same form.
 */
#include "platform/httpclient/curl_transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "platform/httpclient/curl_service.h"
#include "platform/httpclient/exchange_support.h"
#include "platform/httpclient/proxy.h"
#include "platform/httpclient/redirect.h"
#include "platform/httpclient/transfer.h"

namespace platform::httpclient {

namespace asio = boost::asio;
using platform::Result;

namespace {

std::string curlReason(CURLcode code, const char* detail) {
    std::string reason = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0') {
        // A view, so trimming the trailing newlines and blanks neither copies nor changes the
        // caller's buffer.
        std::string_view text(detail);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        reason.append(": ").append(text);
    }
    return reason;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> executeOnCurl(std::shared_ptr<const ClientConfig> config,
                                                      ClientRequest request, platform::async::Cancellation cancel) {
    // Failures name the first request's method, as the caller asked for it.
    const std::string operation = request.method;
    // A copy, because request.url is moved into the transfer below. It follows the hops and lives
    // outside the try block, so the catch can name the URL last tried.
    std::string url = request.url;
    const bool keepBodyCutShort = request.keepBodyCutShort;
    try {
        auto executor = co_await asio::this_coro::executor;
        asio::io_context* io = ioContextOf(executor);
        if (io == nullptr) co_return exchangeFailure(operation, url, "the HTTP client runs only on an io_context");
        // Through the generic overload: the service is keyed by its type.
        auto& context = static_cast<asio::execution_context&>(*io);
        // The config pointer is the key: requests of the same client on this context share a
        // multi, and another client gets its own.
        CurlMulti& multi = asio::use_service<CurlService>(context).multiFor(*io, config);

        auto transfer = multi.newTransfer();
        if (!transfer->easy) co_return exchangeFailure(operation, url, "could not create a curl handle");
        // May fire on any thread, also while the context tears the multi down.
        auto subscription = cancel.subscribe(
            [target = multi.cancelTarget(), weak = std::weak_ptr<Transfer>(transfer)] { target->cancel(weak); });

        HopRequest& hop = transfer->request;
        hop.method = std::move(request.method);
        hop.url = std::move(request.url);
        hop.body = std::move(request.body);
        hop.headers = std::move(request.headers);
        hop.readBodyOnlyForStatus = request.readBodyOnlyForStatus;

        // Taken once, before the loop, so all hops share one time budget. With a limit of 5000 ms
        // and a first hop that took 3200 ms, the second gets 1800 ms.
        const auto deadline = std::chrono::steady_clock::now() + config->totalTimeout;
        bool credentialsDropped = false;
        for (int redirects = 0;;) {
            url = hop.url;
            if (cancel.cancelled()) co_return exchangeFailure(operation, url, "context canceled");
            // Checked on each pass, since a redirect can name a URL that the caller never
            // supplied.
            if (auto valid = checkRequestUrl(hop.url); !valid) {
                co_return exchangeFailure(operation, url, valid.error());
            }
            if (config->totalTimeout.count() > 0) {
                // Rounded up, so 0.3 ms left still counts as 1 ms and only a deadline that has
                // been reached gives 0 or less.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    co_return exchangeFailure(operation, url,
                                              "Timeout was reached: the exchange took longer than " +
                                                  std::to_string(config->totalTimeout.count()) + " ms");
                }
                hop.timeout = left;
            }
            // Chosen again for each hop, as a redirect may change the scheme or host that decides
            // it.
            hop.proxy = config->proxyFromEnvironment ? proxyFor(hop.url, config->environmentProxies) : std::string();
            if (auto configured = configure(*transfer, *config); !configured) {
                co_return exchangeFailure(operation, url, configured.error());
            }

            const Performed performed = co_await multi.asyncPerform(transfer, asio::use_awaitable);
            if (performed.abandoned) co_return exchangeFailure(operation, url, "context canceled");
            CURL* easy = transfer->easy.get();
            long status = 0;
            // Read before the result code is looked at, because a transfer that ended in an error
            // can still be returned as a reply with its status.
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (performed.code != CURLE_OK) {
                if (transfer->bodySkipped) co_return ClientResponse{status, {}};
                // What was read counts as a reply only if the header arrived whole and storing the
                // body did not fail; otherwise the error is reported.
                if (keepBodyCutShort && transfer->headerComplete && !transfer->bodyWriteFailed) {
                    co_return ClientResponse{status, std::move(transfer->body), true};
                }
                co_return exchangeFailure(operation, url, curlReason(performed.code, transfer->errorBuffer));
            }

            char* location = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
            if (!isFollowedRedirect(status) || location == nullptr || *location == '\0') {
                co_return ClientResponse{status, std::move(transfer->body)};
            }

            std::string next(location);
            // With a limit of 10, nine redirects are followed and the tenth redirect reply fails,
            // naming the URL it pointed to.
            if (++redirects >= config->maxRedirectReplies) {
                co_return exchangeFailure(operation, next, "stopped after " + std::to_string(redirects) + " redirects");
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
            // Replaced last, as the origin check above compares the old URL with the new one.
            hop.url = std::move(next);
        }
    } catch (const std::exception& e) {
        co_return exchangeFailure(operation, url, e.what());
    }
}

}  // namespace platform::httpclient
