/*
 * Checks how a request target becomes a path and a raw query by running tables of inputs through a
 * path cleaner and a target splitter, the latter returning an empty optional for malformed input.
 */
#include <gtest/gtest.h>

#include "platform/http/target.h"

namespace platform::http {
namespace {

TEST(CleanPathKeepTrailingSlash, ResolvesDotsAndCollapsesSlashes) {
    // A final "." leaves a slash ("/a/b/." gives "/a/b/"), but a final ".." does not ("/a/b/.."
    // gives "/a"). A ".." at the root is dropped: in "/a/../../b/./c/.." the second one has
    // nothing left to remove, so the result is "/b".
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"a/b", "/a/b"},
        {"/a//b///c", "/a/b/c"},
        {"/a/b/", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/b/.", "/a/b/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/../../a", "/a"},
        {"/a/../../b/./c/..", "/b"},
        {"/api/v1/x/../query", "/api/v1/query"},
        {"/...", "/..."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPathKeepTrailingSlash(in), out) << in;
}

TEST(SplitTarget, OriginAbsoluteAndAsteriskForms) {
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"/api/v1/query?query=up&time=1", {{"/api/v1/query", "query=up&time=1"}}},
        {"/p?", {{"/p", ""}}},
        {"/p?a?b", {{"/p", "a?b"}}},
        {"/a%20b", {{"/a%20b", ""}}},
        {"http://example.com/api/v1/query?x=1", {{"/api/v1/query", "x=1"}}},
        {"https://example.com:8443", {{"/", ""}}},
        {"*", {{"*", ""}}},
        {"", std::nullopt},
        {"api/v1/query", std::nullopt},
        {"/bad%zzescape", std::nullopt},
        {"/bad%2", std::nullopt},
        {std::string("/nul\0x", 6), std::nullopt},
        {"://host/p", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts = splitTarget(c.target);
        // Ends the test on a mismatch, so c.expected is known to hold a value wherever it is
        // dereferenced below.
        ASSERT_EQ(parts.has_value(), c.expected.has_value()) << c.target;
        if (parts) {
            EXPECT_EQ(parts->path, c.expected->first) << c.target;
            EXPECT_EQ(parts->rawQuery, c.expected->second) << c.target;
        }
    }
}

}  // namespace
}  // namespace platform::http
