// Credential intake: who is calling, and under which restriction.

#include "cmd/quellar/credential_key.h"
#include "cmd/quellar/quellar.h"
#include "platform/http/cookie.h"

namespace quellar {
namespace {

// Tokens longer than this are Keystone tokens; shorter ones go with a
// session cookie to the session backend.
constexpr std::size_t kMaxSessionTokenLength = 100;

// The session cookie's name: "session" and the first byte of X-Session-Id.
// An empty header value counts as absent rather than reading a byte that is
// not there.
std::string sessionCookieName(const platform::http::Request& r) {
    std::string name = "session";
    if (auto id = r.header("X-Session-Id"); id && !id->empty()) name.push_back(id->front());
    return name;
}

}  // namespace

boost::asio::awaitable<authResult> Quellar::authenticate(platform::http::Request& r) {
    auto header = r.header("X-Auth-Token");
    if (!header || header->empty()) co_return authResult{std::nullopt, Error{401, std::nullopt}};
    std::string token(*header);

    std::string cookie = platform::http::firstCookie(r, sessionCookieName(r));
    auto mode = token.size() > kMaxSessionTokenLength ? ValidationMode::keystone : ValidationMode::session;
    std::string key = credentialKey(cookie, token);

    // The request outlives the coalesced call it starts: the starter's
    // coroutine runs the validation and awaits it before returning. The
    // callables are named locals rather than temporaries in the co_await
    // expression: g++ 12 mishandles class temporaries there (lambda closures,
    // brace-initialised aggregates): it may copy them bitwise and destroy
    // them twice.
    platform::http::Request* request = &r;
    platform::singleflight::Group<authResult>::Work work =
        [this, key, mode, request, cookie = std::move(cookie), token = std::move(token)](
            platform::async::Cancellation shared) {
            return validate(key, mode, *request, cookie, token, std::move(shared));
        };
    platform::singleflight::Group<authResult>::Abandoned abandoned = [] {
        return authResult{std::nullopt, Error{500, "the caller went away"}};
    };
    authResult outcome = co_await group.run(key, r.cancellation, std::move(work), std::move(abandoned));
    co_return outcome;
}

}  // namespace quellar
