/*
 * Checks what may be written to the log of a reply body that could repeat the caller's
 * credentials. redactSecrets masks string values of a JSON body that equal a secret, replaces a
 * body that does not parse with a note of its length, and cuts a long result to kLoggedReplyBytes
 * plus a note. The expected texts are compared byte for byte, so blanks and escapes outside the
 * masked values have to survive.
 */
#include "cmd/quellar/redact.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "platform/json/parse.h"

namespace quellar {
namespace {

struct Case {
    const char* name;
    std::string body;
    std::string expected;
};

TEST(RedactSecrets, MasksSecretsOnlyWhereTheyStandAsWholeStringValues) {
    const std::string token = "tok-0123456789";
    const std::string cookie = "c7";
    const Case cases[] = {
        {"no secret: unchanged byte for byte", R"({ "project_id" : "p1" })", R"({ "project_id" : "p1" })"},
        {"token as a value", R"({"id":"tok-0123456789","project_id":"p1"})",
         R"({"id":"[REDACTED]","project_id":"p1"})"},
        {"token as a value, blanks kept", R"({ "id" : "tok-0123456789" , "n" : 1 })",
         R"({ "id" : "[REDACTED]" , "n" : 1 })"},
        {"token written with escapes", R"({"id":"tok-\u0030123456789"})", R"({"id":"[REDACTED]"})"},
        {"short cookie as a whole value", R"({"session":"c7","roles":["c7x"]})",
         R"({"session":"[REDACTED]","roles":["c7x"]})"},
        {"substrings of other values untouched", R"({"note":"Bearer tok-0123456789!","p":"xc7y"})",
         R"({"note":"Bearer tok-0123456789!","p":"xc7y"})"},
        {"member names untouched", R"({"tok-0123456789":1,"c7":"c7"})", R"({"tok-0123456789":1,"c7":"[REDACTED]"})"},
        {"member names with blanks before the colon", R"({"c7" : "c7"})", R"({"c7" : "[REDACTED]"})"},
        {"members keep their count", R"({"a":"c7","b":"c7","c":"tok-0123456789"})",
         R"({"a":"[REDACTED]","b":"[REDACTED]","c":"[REDACTED]"})"},
        {"nested, in arrays", R"({"a":[{"b":"tok-0123456789"},"c7",["c7"]]})",
         R"({"a":[{"b":"[REDACTED]"},"[REDACTED]",["[REDACTED]"]]})"},
        {"a top-level string", R"("c7")", R"("[REDACTED]")"},
        {"escaped quotes in a value are not its end", R"({"a":"x\"c7","b":"c7"})",
         R"({"a":"x\"c7","b":"[REDACTED]"})"},
        {"empty body", "", ""},
        {"not JSON: only its length", "<p>tok-0123456789 c7</p>", "[not JSON, 24 bytes, not logged]"},
        {"JSON cut short: only its length", R"({"id":"tok-0123456789")", "[not JSON, 22 bytes, not logged]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactSecrets(c.body, {token, cookie}), c.expected) << c.name;
    }
}

// Whatever the caller sends beside the token, it is no secret in Keystone
// mode, and values that happen to equal it are logged as they are.
TEST(RedactSecrets, ValuesThatAreNoSecretStayWhateverTheSecrets) {
    const std::string document =
        R"({"token":{"user":{"id":"u1","name":"mallory"},"project":{"id":"p1","name":"demo"},)"
        R"("expires_at":"2027-01-02","audit_ids":["a1"]}})";
    for (std::string_view token : {"tok-0123456789", "other-token-xyz"}) {
        EXPECT_EQ(redactSecrets(document, {token}), document) << token;
    }
}

TEST(RedactSecrets, EmptySecretsChangeNothing) {
    // An empty secret, such as a cookie that was not sent, must be skipped; taken literally it
    // would match the empty value here and mask it.
    EXPECT_EQ(redactSecrets(R"({"a":""})", {"", ""}), R"({"a":""})");
}

TEST(RedactSecrets, WhatIsLoggedIsBounded) {
    const std::string token = "t";
    struct Large {
        const char* name;
        std::string body;
        bool json;
    };
    // Masking makes this body grow: 200000 copies of "t" with quotes, commas and brackets are
    // 800001 bytes, and would be 2600001 with each three-byte value replaced by the twelve bytes
    // of "[REDACTED]". The cut has to hold for the masked text, not just for the input.
    std::string manyTokens = "[";
    std::string manyOthers = "[";
    for (int i = 0; i < 200000; ++i) {
        manyTokens += i == 0 ? "\"t\"" : ",\"t\"";
        manyOthers += i == 0 ? "\"x\"" : ",\"x\"";
    }
    manyTokens += "]";
    manyOthers += "]";
    const Large cases[] = {
        {"JSON, many copies of a short token", manyTokens, true},
        {"JSON, no secret", manyOthers, true},
        {"one long string", "\"" + std::string(3 << 20, 'a') + "\"", true},
        {"not JSON, many copies of a short token", std::string(1 << 20, 't'), false},
    };
    for (const auto& c : cases) {
        const std::string logged = redactSecrets(c.body, {token});
        if (!c.json) {
            EXPECT_EQ(logged, notJsonNote(c.body.size())) << c.name;
            continue;
        }
        // The note is built from the size of the body as received, not of the masked text, so for
        // the first case it is given 800001.
        const std::string note = truncationNote(c.body.size());
        ASSERT_EQ(logged.size(), kLoggedReplyBytes + note.size()) << c.name;
        EXPECT_EQ(logged.substr(kLoggedReplyBytes), note) << c.name;
        // Masking has to cover whatever the prefix shows; cutting must not let an unmasked token
        // through.
        EXPECT_EQ(logged.find("\"t\""), std::string::npos) << c.name << ": no token left in the prefix";
    }
    // Exactly at the bound nothing is cut.
    const std::string fits = "\"" + std::string(kLoggedReplyBytes - 2, 'a') + "\"";
    // The two quotes and kLoggedReplyBytes - 2 letters make exactly the bound, so no note is
    // added. One letter more loses its closing quote to the cut and gains the note.
    EXPECT_EQ(redactSecrets(fits, {token}), fits);
    const std::string oneMore = "\"" + std::string(kLoggedReplyBytes - 1, 'a') + "\"";
    EXPECT_EQ(redactSecrets(oneMore, {token}), oneMore.substr(0, kLoggedReplyBytes) + truncationNote(oneMore.size()));
}

// A redacted document is still one JSON text with the same members.
TEST(RedactSecrets, TheRedactedDocumentKeepsItsShape) {
    // The secret stands in three places at different depths: the user's id, the first role's name
    // and x. The method "token" and the role "admin" are there to show that neighbouring values
    // stay.
    const std::string body = R"({"token":{"methods":["token"],"user":{"id":"tok-0123456789"},)"
                             R"("roles":[{"name":"tok-0123456789"},{"name":"admin"}],"x":"tok-0123456789"}})";
    const auto before = platform::json::parseDocument(body);
    const auto after = platform::json::parseDocument(redactSecrets(body, {"tok-0123456789"}));
    // Parsing the redacted text again proves the mask is put in as a valid JSON string. Both
    // results must be checked before they are dereferenced below.
    ASSERT_TRUE(before && after);
    const auto& token = after->at("token").as_object();
    EXPECT_EQ(token.size(), before->at("token").as_object().size());
    EXPECT_EQ(token.at("user").at("id"), "[REDACTED]");
    EXPECT_EQ(token.at("roles").as_array().size(), 2U);
    EXPECT_EQ(token.at("roles").at(1).at("name"), "admin");
    EXPECT_EQ(token.at("methods").at(0), "token");
}

}  // namespace
}  // namespace quellar
