/*
 * Checks how a project and an admin flag turn into the restriction put on one request, and that
 * these facts come back unchanged from their cached text form. A restriction of "" lets the
 * request through unconfined, while nullopt refuses it, so the two must never be confused.
 */
#include "cmd/quellar/identity_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quellar {
namespace {

using std::nullopt;

TEST(IdentityFacts, EachRequestDecidesItsOwnRestriction) {
    struct Case {
        const char* name;
        IdentityFacts facts;
        bool allProjects;
        std::optional<std::string> restriction;  // nullopt: 401
    };
    const Case cases[] = {
        {"member", {"p1", false}, false, "p1"},
        {"member asking for all", {"p1", false}, true, "p1"},
        {"admin not asking", {"p1", true}, false, "p1"},
        {"admin asking", {"p1", true}, true, ""},
        {"empty project, member", {"", false}, false, nullopt},
        {"empty project, member asking", {"", false}, true, nullopt},
        {"empty project, admin not asking", {"", true}, false, nullopt},
        {"empty project, admin asking", {"", true}, true, ""},
        {"no project, admin asking", {nullopt, true}, true, nullopt},
        {"no project, member", {nullopt, false}, false, nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restrictionFor(c.facts, c.allProjects), c.restriction) << c.name;
        // The optional tests true when it holds a value, even "". An admin with an empty project
        // is therefore admitted, through asking for all projects, though the same identity is
        // refused without asking.
        const bool admits = restrictionFor(c.facts, false) || restrictionFor(c.facts, true);
        EXPECT_EQ(admitsSomeRequest(c.facts), admits) << c.name;
    }
}

TEST(IdentityFacts, SurviveTheCacheUnchanged) {
    // An empty project and a missing one must stay distinct in the cached text. The explicit
    // length 3 keeps the bytes after the NUL, which a plain literal would lose.
    const IdentityFacts cases[] = {
        {"p1", false}, {"p1", true}, {"", false}, {"", true}, {nullopt, true}, {nullopt, false},
        {std::string("p\0\x01", 3), true}, {"1p", false},
    };
    for (const auto& facts : cases) {
        EXPECT_EQ(factsFromCacheValue(cacheValue(facts)), facts) << cacheValue(facts);
    }
    // A value the cache was never given reads as an identity that admits nothing.
    for (std::string_view stray : {"", "p1", "9p1"}) {
        EXPECT_FALSE(admitsSomeRequest(factsFromCacheValue(stray))) << stray;
    }
}

}  // namespace
}  // namespace quellar
