#include "platform/httpclient/request_origin.h"

#include "platform/httpclient/exchange_support.h"

namespace platform::httpclient {

platform::Result<RequestOrigin> RequestOrigin::parse(std::string_view url) {
    const std::string text(url);
    if (auto valid = checkRequestUrl(text); !valid) return valid.failure();
    if (!fitsRequestLine(text)) return platform::Failure{"URL using bad/illegal format or missing URL"};
    const HopTarget whole = splitCheckedUrl(text);
    RequestOrigin origin;
    // Up to the end of the authority: where the path, query or fragment begins.
    origin.text_ = text.substr(0, static_cast<std::size_t>(whole.requestTarget.data() - text.data()));
    origin.tls_ = whole.tls;
    origin.scheme_ = whole.scheme;
    origin.userinfo_ = whole.userinfo;
    origin.host_ = whole.host;
    origin.port_ = whole.port;
    return origin;
}

HopTarget RequestOrigin::target(std::string_view pathAndQuery) const {
    return HopTarget{tls_, scheme_, userinfo_, host_, port_, pathAndQuery};
}

bool fitsOriginForm(std::string_view pathAndQuery) {
    if (pathAndQuery.empty() || pathAndQuery.front() != '/') return false;
    for (char c : pathAndQuery) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '#') return false;
    }
    return true;
}

}  // namespace platform::httpclient
