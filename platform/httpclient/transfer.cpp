#include "platform/httpclient/transfer.h"

#include <algorithm>
#include <string_view>

#include "platform/httpclient/redirect.h"
#include "platform/strconv/ascii.h"

namespace platform::httpclient {
namespace {

// A Content-Length above this is not trusted for reserving memory up front;
// the body still grows as it arrives.
constexpr curl_off_t kMaxReserve = 64 * 1024 * 1024;

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (!transfer.bodyReserved) {
            transfer.bodyReserved = true;
            curl_off_t contentLength = -1;
            if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength) ==
                    CURLE_OK &&
                contentLength > 0) {
                transfer.body.reserve(static_cast<size_t>(std::min(contentLength, kMaxReserve)));
            }
        }
        transfer.body.append(data, length);
    } catch (...) {
        transfer.bodyWriteFailed = true;
        return 0;  // out of memory: curl fails the transfer with a write error
    }
    return length;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return platform::strconv::ascii::iequals(a, b); }

// Called for every header line of every reply of the hop (interim 1xx
// replies included) and for trailers; the empty line ends a header.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.headerComplete) return length;  // trailers
    const std::string_view line(data, length);
    constexpr std::string_view kLocation = "location:";
    if (line.size() > kLocation.size() && equalsIgnoringCase(line.substr(0, kLocation.size()), kLocation)) {
        transfer.locationSeen = true;
        return length;
    }
    if (line != "\r\n" && line != "\n") return length;
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        transfer.locationSeen = false;
        return length;
    }
    transfer.headerComplete = true;
    const long wanted = transfer.request.readBodyOnlyForStatus;
    if (wanted == 0 || status == wanted || (isFollowedRedirect(status) && transfer.locationSeen)) return length;
    // Ends the transfer before its body; curl then closes the connection
    // instead of pooling it with an unread body on it.
    transfer.bodySkipped = true;
    return 0;
}

bool append(SlistPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

}  // namespace

EasyPtr EasyPool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            EasyPtr easy = std::move(spare_.back());
            spare_.pop_back();
            return easy;
        }
    }
    return EasyPtr(curl_easy_init());
}

void EasyPool::release(EasyPtr easy) noexcept {
    curl_easy_reset(easy.get());
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpare) {
        try {
            spare_.push_back(std::move(easy));
        } catch (...) {
        }
    }
}

platform::Status configure(Transfer& transfer, const ClientConfig& config) {
    CURL* e = transfer.easy.get();
    const HopRequest& request = transfer.request;
    curl_easy_reset(e);
    transfer.body.clear();
    transfer.bodyReserved = false;
    transfer.locationSeen = false;
    transfer.headerComplete = false;
    transfer.bodySkipped = false;
    transfer.bodyWriteFailed = false;
    transfer.errorBuffer[0] = '\0';
    transfer.headerList.reset();

    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The body is handed back exactly as the server sent it; we never ask for
    // an encoding, so there is nothing to decode.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    // A proxy's answer to CONNECT is not the reply.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeout.count()));
    if (request.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (config.tcpKeepAlive) {
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(config.keepAliveIdle.count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(config.keepAliveInterval.count()));
    }
    set(CURLOPT_SSL_VERIFYPEER, config.verifyTls ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, config.verifyTls ? 2L : 0L);
    if (!config.caFile.empty()) set(CURLOPT_CAINFO, config.caFile.c_str());
    if (!config.caDir.empty()) set(CURLOPT_CAPATH, config.caDir.c_str());
    // An empty proxy makes curl connect directly and ignore its own reading
    // of the environment.
    set(CURLOPT_PROXY, request.proxy.c_str());
    // The NO_PROXY decision is already in `request.proxy`; curl must not
    // apply its own reading of the variable on top.
    set(CURLOPT_NOPROXY, "");
    if (!config.userAgent.empty()) set(CURLOPT_USERAGENT, config.userAgent.c_str());

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
        // "Name;" is curl's way of sending a header with an empty value.
        ok = ok && append(transfer.headerList, value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip for bodies.
    ok = ok && append(transfer.headerList, "Expect:");

    const std::string& method = request.method;
    if (method == "GET" && request.body.empty()) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !request.body.empty()) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.c_str());
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl would label the body as a form; send no type the caller did
        // not give.
        if (!hasContentType) ok = ok && append(transfer.headerList, "Content-Type:");
    } else {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    set(CURLOPT_HTTPHEADER, transfer.headerList.get());

    if (!ok) return platform::Failure{"could not set up the request"};
    return platform::okStatus();
}

}  // namespace platform::httpclient
