/*
 * Reduces an identity to a project id and an admin flag, packs both into the text the cache keeps,
 * and derives each request's restriction from them. The request's own choice enters only in
 * restrictionFor.
 */
#include "cmd/quellar/identity_facts.h"

namespace quellar {
namespace {

constexpr char kProjectNamed = 1;
constexpr char kAdmin = 2;
// Keeps the flag byte printable and tells a value of ours from a stray one.
constexpr char kFlagBase = '0';
constexpr char kFlagMax = kFlagBase + (kProjectNamed | kAdmin);

}  // namespace

IdentityFacts factsOf(const Scope& identity) { return IdentityFacts{identity.GetProjectId(), identity.IsAdmin()}; }

std::optional<std::string> restrictionFor(const IdentityFacts& facts, bool allProjectsRequested) {
    if (!facts.projectId) return std::nullopt;
    // Must come before the empty check: an admin with an empty project id is let through here, but
    // refused without all projects.
    if (allProjectsRequested && facts.isAdmin) return std::string();
    if (facts.projectId->empty()) return std::nullopt;
    return facts.projectId;
}

bool admitsSomeRequest(const IdentityFacts& facts) {
    return restrictionFor(facts, false).has_value() || restrictionFor(facts, true).has_value();
}

std::string cacheValue(const IdentityFacts& facts) {
    // An admin with project "p1" gives '0' + 1 + 2, so "3p1"; no project and no admin gives "0".
    std::string value(1, static_cast<char>(kFlagBase + (facts.projectId ? kProjectNamed : 0) +
                                           (facts.isAdmin ? kAdmin : 0)));
    if (facts.projectId) value += *facts.projectId;
    return value;
}

IdentityFacts factsFromCacheValue(std::string_view value) {
    // The default facts name no project, which restrictionFor refuses.
    if (value.empty() || value.front() < kFlagBase || value.front() > kFlagMax) return {};
    const int flags = value.front() - kFlagBase;
    IdentityFacts facts;
    facts.isAdmin = (flags & kAdmin) != 0;
    if ((flags & kProjectNamed) != 0) facts.projectId = std::string(value.substr(1));
    return facts;
}

}  // namespace quellar
