#pragma once
// What a validation found about a credential, kept for the cache's TTL, and
// the restriction each request derives from it. The identity is the
// credential's; whether all projects are wanted is the request's own, so a
// cached identity never carries one request's choice over to the next.

#include <optional>
#include <string>
#include <string_view>

#include "cmd/quellar/errors.h"
#include "cmd/quellar/identity.h"

namespace quellar {

struct IdentityFacts {
    // Absent: the identity names no project; present and empty is a
    // different answer (an admin may still be let through to all projects).
    std::optional<std::string> projectId;
    bool isAdmin = false;

    bool operator==(const IdentityFacts&) const = default;
};

// The outcome of one validation, shared by the callers coalesced on it:
// exactly one of the two is present. Each caller then decides its own
// restriction from the identity.
struct identityResult {
    std::optional<IdentityFacts> identity;
    std::optional<Error> err;
};

// The two answers of an identity, asked once when it is validated.
IdentityFacts factsOf(const Scope& identity);

// The restriction for one request of this identity; nullopt means 401. No
// project named: always refused. An admin who asks for all projects in this
// request: unrestricted (""). Otherwise the project, refused when empty.
std::optional<std::string> restrictionFor(const IdentityFacts& facts, bool allProjectsRequested);

// Whether any request could be let through with this identity: the others
// are refused whatever they ask and are not worth keeping.
bool admitsSomeRequest(const IdentityFacts& facts);

// The facts as the identity cache keeps them (a flag byte, then the
// project id) and back. A value that was not made by cacheValue reads as an
// identity that admits nothing.
std::string cacheValue(const IdentityFacts& facts);
IdentityFacts factsFromCacheValue(std::string_view value);

}  // namespace quellar
