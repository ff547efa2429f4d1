// Credential intake: who is calling, and under which restriction.

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "cmd/quellar/credential_key.h"
#include "cmd/quellar/form_values.h"
#include "cmd/quellar/identity_facts.h"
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

// Whether this request asks for all projects. Multipart fields do not count
// here: the switch is read from the URL and a form-encoded body only.
bool allProjectsRequested(const platform::http::Request& r) { return formOrUrlFlag(r, "all_projects"); }

// The request's restriction from the identity its credentials stand for.
// Decided anew for every request, cached identity or not, so that one
// request's "all_projects" never decides another's.
authResult decideRestriction(const identityResult& validated, bool allProjects) {
    if (validated.err) return authResult{std::nullopt, validated.err};
    if (!validated.identity) return authResult{std::nullopt, Error{500, "the validation gave no identity"}};
    auto restriction = restrictionFor(*validated.identity, allProjects);
    if (!restriction) return authResult{std::nullopt, Error{401, std::nullopt}};
    return authResult{std::move(restriction), std::nullopt};
}

// What a request's credentials are once its body is in: the answer, when
// the steps that need no wait decide it (a refused body or parameters, an
// identity in the cache), or else what goes to validation. Token and cookie
// stay views into the request, and the key is hashed here and held by
// value: a cached answer copies none of them.
struct Credentials {
    std::string_view token;
    std::string_view cookie;
    ValidationMode mode;
    CredentialKey key;
};
using AfterBody = std::variant<authResult, Credentials>;

AfterBody afterBody(const Quellar& q, platform::http::Request& r, std::string_view token, bool bodyRead) {
    if (!bodyRead) return authResult{std::nullopt, Error{500, std::nullopt}};
    // The parameters are parsed here, once, for validation (all_projects)
    // and forwarding alike; too many, or too large, are refused before any
    // exchange with a peer.
    if (auto parsed = parseParams(r); !parsed) return authResult{std::nullopt, Error{500, parsed.error()}};
    const auto mode = token.size() > kMaxSessionTokenLength ? ValidationMode::keystone : ValidationMode::session;
    // A Keystone token alone decides its identity: the cookie is not read,
    // so it neither splits one credential into many cache entries nor goes
    // to Keystone.
    const std::string_view cookie = mode == ValidationMode::session
                                        ? platform::http::firstCookieView(r, sessionCookieName(r))
                                        : std::string_view();
    const CredentialKey key = credentialKey(cookie, token);
    // A cached identity needs no coalescing: the group's lock and shared
    // state stay off the path of every request whose identity is known.
    if (auto cached = q.cachedIdentity(key.view())) return decideRestriction(*cached, allProjectsRequested(r));
    return Credentials{token, cookie, mode, key};
}

// The token the caller shows; nothing when it shows none, or an empty one.
std::optional<std::string_view> shownToken(const platform::http::Request& r) {
    auto header = r.header("X-Auth-Token");
    if (!header || header->empty()) return std::nullopt;
    return std::string_view(*header);
}

}  // namespace

std::optional<authResult> Quellar::authenticateAtOnce(platform::http::Request& r,
                                                      platform::http::RequestBody& body) const {
    const auto token = shownToken(r);
    if (!token) return authResult{std::nullopt, Error{401, std::nullopt}};
    const std::optional<bool> bodyRead = body.readAtOnce(r);
    if (!bodyRead) return std::nullopt;
    AfterBody step = afterBody(*this, r, *token, *bodyRead);
    if (auto* decided = std::get_if<authResult>(&step)) return std::move(*decided);
    return std::nullopt;
}

boost::asio::awaitable<authResult> Quellar::authenticate(platform::http::Request& r,
                                                         platform::http::RequestBody& body) const {
    const auto token = shownToken(r);
    if (!token) co_return authResult{std::nullopt, Error{401, std::nullopt}};

    // The body is read once the caller has shown a token, and before
    // coalescing: it may hold "all_projects", and a caller that sends it
    // slowly then holds up only itself, never those who share its
    // credentials. From here on the caller is watched for going away.
    const bool bodyRead = co_await body.read(r);
    AfterBody step = afterBody(*this, r, *token, bodyRead);
    if (auto* decided = std::get_if<authResult>(&step)) co_return std::move(*decided);
    const Credentials& credentials = std::get<Credentials>(step);

    // This frame outlives the coalesced call it starts: the starter's
    // coroutine runs the validation and awaits it before returning, and the
    // group borrows the key and both callables until then. The callables
    // are named locals rather than temporaries in the co_await expression:
    // g++ 12 mishandles class temporaries there (lambda closures,
    // brace-initialised aggregates): it may copy them bitwise and destroy
    // them twice. Callers coalesced on one validation share the identity it
    // found, and each decides its own restriction from it.
    auto work = [this, &credentials](platform::async::Cancellation shared) {
        return validate(credentials.key, credentials.mode, credentials.cookie, credentials.token, std::move(shared));
    };
    auto abandoned = [] { return identityResult{std::nullopt, Error{500, "the caller went away"}}; };
    identityResult validated = co_await shared->group.run(credentials.key.view(), r.cancellation, work, abandoned);
    co_return decideRestriction(validated, allProjectsRequested(r));
}

}  // namespace quellar
