#include "cmd/quellar/redact.h"

#include <gtest/gtest.h>

namespace quellar {
namespace {

struct Case {
    const char* name;
    std::string body;
    std::string expected;
};

TEST(RedactSecrets, KeepsSecretsOutOfLoggedDocuments) {
    const std::string token = "tok-0123456789";
    const std::string cookie = "c7";  // short: found only as a whole JSON string
    const Case cases[] = {
        {"no secret: unchanged byte for byte", R"({ "project_id" : "p1" })", R"({ "project_id" : "p1" })"},
        {"token as a value", R"({"id":"tok-0123456789","project_id":"p1"})",
         R"({"id":"[REDACTED]","project_id":"p1"})"},
        {"token inside a longer value", R"({"note":"Bearer tok-0123456789!"})", R"({"note":"[REDACTED]"})"},
        {"token written with escapes", R"({"id":"tok-\u0030123456789"})", R"({"id":"[REDACTED]"})"},
        {"short cookie as a whole value", R"({"session":"c7","roles":["c7x"]})",
         R"({"session":"[REDACTED]","roles":["c7x"]})"},
        {"secret as a member name", R"({"tok-0123456789":1})", R"({"[REDACTED]":1})"},
        {"nested", R"({"a":[{"b":"tok-0123456789"}]})", R"({"a":[{"b":"[REDACTED]"}]})"},
        {"not JSON: long secrets as substrings", "<p>tok-0123456789 c7</p>", "<p>[REDACTED] c7</p>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactSecrets(c.body, {token, cookie}), c.expected) << c.name;
    }
}

// A secret holding a quote appears escaped in a document; when another
// string of the document is redacted the document is written anew, and the
// escaped form must not come back with it.
TEST(RedactSecrets, EscapedFormOfASecretIsRemovedFromARewrittenDocument) {
    const std::string token = "tok-0123456789";
    const std::string cookie = R"(cook"value99)";
    const std::string body = R"({"id":"tok-0123456789","c":"x)" + cookie + R"(y"})";
    const std::string out = redactSecrets(body, {token, cookie});
    EXPECT_EQ(out.find(cookie), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(out, R"({"id":"[REDACTED]","c":"x[REDACTED]y"})");
}

TEST(RedactSecrets, EmptySecretsChangeNothing) {
    EXPECT_EQ(redactSecrets(R"({"a":""})", {"", ""}), R"({"a":""})");
}

}  // namespace
}  // namespace quellar
