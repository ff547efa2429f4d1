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
    // Every byte is looked at, with no branch per byte, so that the compiler
    // checks many at once: a target is refused rarely, and it is checked on
    // every exchange.
    unsigned refused = 0;
    for (char c : pathAndQuery) {
        const auto byte = static_cast<unsigned char>(c);
        refused |= static_cast<unsigned>(byte <= 0x20) | static_cast<unsigned>(byte >= 0x7f) |
                   static_cast<unsigned>(c == '#');
    }
    return refused == 0;
}

}  // namespace platform::httpclient
