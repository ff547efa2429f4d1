// Credential intake: who is calling, and under which restriction.

#include "cmd/quellar/credential_key.h"
#include "cmd/quellar/form_values.h"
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

    // The body is read once the caller has shown a token, and before
    // coalescing: it may hold "all_projects", and a caller that sends it
    // slowly then holds up only itself, never those who share its
    // credentials. From here on the caller is watched for going away.
    if (!co_await r.readBody()) co_return authResult{std::nullopt, Error{500, std::nullopt}};
    // The parameters are parsed here, once, for validation (all_projects)
    // and forwarding alike; too many, or too large, are refused before any
    // exchange with a peer.
    if (auto parsed = parseParams(r); !parsed) co_return authResult{std::nullopt, Error{500, parsed.error()}};

    // Token and cookie stay views into the request, and the key is hashed
    // once and lives here: a cached answer copies none of them.
    const std::string_view token = *header;
    const std::string_view cookie = platform::http::firstCookieView(r, sessionCookieName(r));
    const auto mode = token.size() > kMaxSessionTokenLength ? ValidationMode::keystone : ValidationMode::session;
    const CredentialKey key = credentialKey(cookie, token);

    // The request and this frame outlive the coalesced call they start: the
    // starter's coroutine runs the validation and awaits it before
    // returning, and the group borrows the key and both callables until
    // then. The callables are named locals rather than temporaries in the
    // co_await expression: g++ 12 mishandles class temporaries there (lambda
    // closures, brace-initialised aggregates): it may copy them bitwise and
    // destroy them twice.
    const platform::http::Request* request = &r;
    auto work = [this, &key, mode, request, cookie, token](platform::async::Cancellation shared) {
        return validate(key, mode, *request, cookie, token, std::move(shared));
    };
    auto abandoned = [] { return authResult{std::nullopt, Error{500, "the caller went away"}}; };
    authResult outcome = co_await group.run(key.view(), r.cancellation, work, abandoned);
    co_return outcome;
}

}  // namespace quellar
