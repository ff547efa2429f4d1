/*
 * Checks the two decisions behind following a redirect: how the status changes the next request's
 * method and body, and whether two URLs share an origin. Both are tested as pure functions over
 * tables, without a connection.
 */
#include "platform/httpclient/redirect.h"

#include <gtest/gtest.h>

namespace platform::httpclient {
namespace {

TEST(Redirect, WhichRepliesAreFollowedAndWithWhichMethod) {
    struct Case {
        long status;
        bool followed;
        const char* postBecomes;
        bool keepsBody;
    };
    const Case cases[] = {
        {301, true, "GET", false}, {302, true, "GET", false}, {303, true, "GET", false},
        {307, true, "POST", true}, {308, true, "POST", true}, {300, false, "POST", false},
        {304, false, "POST", false}, {200, false, "POST", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFollowedRedirect(c.status), c.followed) << c.status;
        // For a status that is not followed, the method and body columns are not checked.
        if (!c.followed) continue;
        EXPECT_EQ(redirectMethod(c.status, "POST"), c.postBecomes) << c.status;
        // HEAD stays HEAD even for 303, where POST turns into GET; otherwise the follow-up would
        // ask for a body.
        EXPECT_EQ(redirectMethod(c.status, "HEAD"), "HEAD") << c.status;
        EXPECT_EQ(redirectMethod(c.status, "GET"), "GET") << c.status;
        EXPECT_EQ(redirectKeepsBody(c.status), c.keepsBody) << c.status;
    }
}

TEST(Redirect, SameOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://h:1/a", "http://h:1/b?x", true},
        {"http://H:1/a", "http://h:1/b", true},
        {"http://h/a", "http://h:80/b", true},
        {"https://h/a", "https://h:443/b", true},
        {"http://h:1/a", "http://h:2/a", false},
        {"http://h/a", "https://h/a", false},
        {"http://a.h/", "http://b.h/", false},
        {"http://h/", "http://h.evil/", false},
        {"http://127.0.0.1:1/", "http://localhost:1/", false},
        {"http://h/", "not a url with a space://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace platform::httpclient
