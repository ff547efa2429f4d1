/*
 * Builds the failure texts of an exchange, checks and masks URLs, filters headers and finds the
 * io_context under an executor. A failure passes through operationName and redactedUrl, so callers
 * hand over the raw method and URL. The functions keep no state between calls.
 */
#include "platform/httpclient/exchange_support.h"

#include <algorithm>
#include <boost/asio/strand.hpp>

#include "platform/url/url.h"
#include "platform/strconv/ascii.h"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

// "GET" -> "Get", as failures name the operation.
std::string operationName(std::string_view method) {
    std::string name(method);
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    return name;
}

// A type-erased executor gives up its target only for the exact type asked for, so the plain
// executor and a strand around it are tried separately.
template <typename Executor>
asio::io_context* contextIf(const asio::any_io_executor& executor) {
    if (const auto* target = executor.target<Executor>()) return &asio::query(*target, asio::execution::context);
    if (const auto* strand = executor.target<asio::strand<Executor>>()) {
        return &asio::query(strand->get_inner_executor(), asio::execution::context);
    }
    return nullptr;
}

}  // namespace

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

platform::Failure exchangeFailure(std::string_view method, std::string_view url, std::string_view reason) {
    std::string message = operationName(method);
    message.append(" \"").append(redactedUrl(url)).append("\": ").append(reason);
    return platform::Failure{std::move(message)};
}

platform::Status checkRequestUrl(const std::string& url) {
    auto parsed = platform::url::parseUrl(url);
    if (!parsed) return parsed.failure();
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return platform::Failure{"unsupported protocol scheme \"" + parsed->scheme + "\""};
    }
    if (parsed->host.empty()) return platform::Failure{"http: no Host in request URL"};
    return platform::okStatus();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return platform::strconv::ascii::iequals(a, b); }

void dropHeaders(std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& names) {
    // Repeated headers all go, and case does not matter: "content-type" is dropped for
    // "Content-Type".
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return equalsIgnoringCase(header.first, name); });
    });
}

asio::io_context* ioContextOf(const asio::any_io_executor& executor) {
    using Untracked = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Untracked>(),
                                                       asio::execution::outstanding_work.tracked))>;
    // Asking for tracked work yields an executor of another type, so a lookup for the plain type
    // alone would miss coroutines running on that one.
    if (auto* io = contextIf<Untracked>(executor)) return io;
    return contextIf<Tracked>(executor);
}

}  // namespace platform::httpclient
