/*
 * Decides from status, method and URLs alone how a redirect is followed, keeping no state between
 * calls. Method and body are separate answers: a GET with a body stays GET on 302, yet
 * redirectKeepsBody is false. Origins are compared after both URLs are normalised.
 */
#include "platform/httpclient/redirect.h"

#include "platform/url/url.h"

namespace platform::httpclient {
namespace {

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

bool originOf(std::string_view text, Origin& origin) {
    auto url = platform::url::parseUrl(text);
    if (!url) return false;
    origin.scheme = url->scheme;
    origin.host = url->host;
    for (char& c : origin.host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    origin.port = url->port;
    // An http URL without a port gets "80" and so equals one that spells out :80; other schemes
    // keep an empty port.
    if (origin.port.empty()) origin.port = url->scheme == "https" ? "443" : url->scheme == "http" ? "80" : "";
    return true;
}

}  // namespace

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string redirectMethod(long status, std::string_view method) {
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") return "GET";
    return std::string(method);
}

bool redirectKeepsBody(long status) { return status == 307 || status == 308; }

bool sameOrigin(std::string_view a, std::string_view b) {
    Origin first, second;
    return originOf(a, first) && originOf(b, second) && first == second;
}

}  // namespace platform::httpclient
