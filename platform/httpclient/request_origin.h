#pragma once
// Where a client sends many requests, parsed once: a request to it carries
// only its path and query, already encoded, and its hop writes them on the
// request line as they are, with no URL to write and parse again. Only a
// redirect, or a proxy to choose, reads a URL.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/httpclient/hop_target.h"

namespace platform::httpclient {

class RequestOrigin {
public:
    // The scheme, credentials, host and port of an http(s) URL; its path,
    // query and fragment are ignored. Fails as an exchange with that URL
    // would.
    static platform::Result<RequestOrigin> parse(std::string_view url);

    // "scheme://[userinfo@]host[:port]", as given: what a failure shows, and
    // what redirects resolve against and proxies are chosen for.
    const std::string& text() const { return text_; }

    // The hop's target for `pathAndQuery` ("/..." as it goes on the request
    // line), as views into this origin and the text.
    HopTarget target(std::string_view pathAndQuery) const;

private:
    std::string text_;
    bool tls_ = false;
    std::string scheme_, userinfo_, host_, port_;  // as HopTarget has them
};

// Whether `pathAndQuery` can go on the request line after an origin as it
// is: it begins with "/" and holds no blank, control byte, byte outside
// ASCII or fragment.
bool fitsOriginForm(std::string_view pathAndQuery);

}  // namespace platform::httpclient
