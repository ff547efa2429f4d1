/*
 * Tables for cleaning and joining paths purely as text: repeated slashes, dot segments and
 * trailing slashes are removed, and joinPath gives its result in the same cleaned form.
 */
#include "platform/url/path_clean.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(CleanPathDropTrailingSlash, Table) {
    struct Case {
        std::string_view in, want;
    };
    // A rooted path cannot rise above its root, so /../../x gives /x, but a relative one keeps
    // what it cannot resolve: a/../.. gives "..".
    const Case cases[] = {
        {"", "."},          {"/", "/"},           {"//", "/"},          {"abc", "abc"},
        {"/abc/", "/abc"},  {"a//b", "a/b"},      {"/./a/.", "/a"},     {"/a/b/..", "/a"},
        {"/a/b/../..", "/"}, {"/../../x", "/x"},  {"a/../..", ".."},    {"../a/..", ".."},
        {"../../a", "../../a"}, {"a/./b/../../c/", "c"}, {"/a/..b/.c", "/a/..b/.c"}, {".", "."},
        {"a/..", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPathDropTrailingSlash(c.in), c.want) << "in: " << c.in;
}

TEST(JoinPath, Table) {
    struct Case {
        std::string_view a, b, want;
    };
    // Two empty parts join to an empty string, not to the "." that cleaning an empty path gives.
    const Case cases[] = {
        {"", "", ""},
        {"", "/api/v1/query", "/api/v1/query"},
        {"/prom", "/api/v1/query", "/prom/api/v1/query"},
        {"/prom", "api/v1/query/", "/prom/api/v1/query"},
        {"//x/../y", "/api/v1/query", "/y/api/v1/query"},
        {"/a", "../../b", "/b"},
        {"/a", "", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace platform::url
