// Parsing of reply bodies and matching of member names to record fields.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/fields.h"
#include "platform/json/parse.h"

namespace platform::json {
namespace {

TEST(ParseDocument, AcceptsExactlyOneJsonText) {
    struct Case {
        std::string body;
        bool accepted;
    };
    // The NUL case gives its length of 11 because the const char* constructor would stop at the
    // NUL and leave a cut-short text, refused for a different reason. The hundred nested arrays
    // show the accepted side of the depth limit.
    const std::vector<Case> cases = {
        {"{}", true},
        {" \n{\"a\":1}\t ", true},
        {"[1,2]", true},
        {"\"text\"", true},
        {"null", true},
        {"", false},
        {"   ", false},
        {"{\"a\":", false},                        // cut short
        {"<html><body>error</body></html>", false},
        {"{\"a\":1} trailing", false},
        {"{}{}", false},                           // two texts
        {"{\"a\":1,}", false},                     // trailing comma
        {"{/*c*/\"a\":1}", false},                 // comment
        {"{'a':1}", false},
        {"\"\xff\"", false},                       // not UTF-8
        {std::string("{\"a\":\"x\0y\"}", 11), false},  // raw NUL inside a string
        {std::string(100, '[') + std::string(100, ']'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDocument(c.body).has_value(), c.accepted) << c.body;
    }
}

// A million levels would exhaust the stack if the parser used a call frame for each, so returning
// at all is part of what is checked.
TEST(ParseDocument, RefusesDeepNestingWithoutRecursingIntoIt) {
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    EXPECT_FALSE(parseDocument(deep).has_value());
    const std::string open = std::string(1'000'000, '{');
    EXPECT_FALSE(parseDocument(open).has_value());
}

TEST(ParseDocument, UnescapesStrings) {
    auto document = parseDocument(R"({"s":"a\u0000b\u00e9\"\\\/"})");
    ASSERT_TRUE(document.has_value());
    // The length 8 counts a, NUL, b, the two UTF-8 bytes of U+00E9, the quote, the backslash and
    // the slash. Without it the expected string would end at the NUL.
    EXPECT_EQ(std::string(document->as_object().at("s").as_string()), std::string("a\0b\xc3\xa9\"\\/", 8));
}

TEST(MatchField, ExactMatchFirstThenFirstCaseInsensitive) {
    // Two fields differ only in case, so that precedence shows: "name" fits index 0 ignoring case
    // but has to give its exact index 1, while "NAME" fits neither exactly and gives 0. The field
    // with '[' catches folding that sets bit 0x20 on any byte, since 0x5b would become 0x7b, which
    // is '{'.
    constexpr std::array<std::string_view, 4> fields{"Name", "name", "project_id", "a["};
    struct Case {
        std::string_view member;
        std::optional<std::size_t> field;
    };
    const std::vector<Case> cases = {
        {"name", 1},          // exact beats an earlier case-insensitive match
        {"Name", 0},
        {"NAME", 0},          // first case-insensitive match
        {"nAmE", 0},
        {"project_id", 2},
        {"PROJECT_ID", 2},
        {"Project_Id", 2},
        {"project-id", std::nullopt},
        {"projectid", std::nullopt},
        {"nam", std::nullopt},
        {"names", std::nullopt},
        {"", std::nullopt},
        {"a[", 3},
        {"a{", std::nullopt},  // '{' is '[' | 0x20 but not a letter
        {"A[", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchField(fields, c.member), c.field) << c.member;
    }
}

TEST(EqualsIgnoringAsciiCase, FoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The second bytes of the two accented letters, 0xa9 and 0x89, also differ by just 0x20, so
    // folding beyond A to Z would wrongly join them.
    const std::vector<Case> cases = {
        {"roles", "ROLES", true},
        {"roles", "Roles", true},
        {"roles", "role", false},
        {"@", "`", false},                    // differ by 0x20, not letters
        {"\xc3\xa9", "\xc3\x89", false},      // é / É: beyond ASCII, compared as bytes
        {"k", "\xe2\x84\xaa", false},         // Kelvin sign is not K
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(ForEachField, LaterMemberForTheSameFieldWins) {
    constexpr std::array<std::string_view, 2> fields{"id", "name"};
    struct Case {
        std::string body;
        std::string id;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","ID":"b"})", "b"},
        {R"({"ID":"a","id":"b"})", "b"},
        {R"({"id":"a","id":"b"})", "b"},  // exact repeat: the parser keeps the last
        {R"({"other":"x","Id":"c"})", "c"},
        {R"({"other":"x"})", ""},
    };
    for (const auto& c : cases) {
        auto document = parseDocument(c.body);
        ASSERT_TRUE(document.has_value());
        // Stays empty when no member matches field 0, as in the last row.
        std::string id;
        // The index counts into fields, so 0 is "id". Each call overwrites the string, so the last
        // one made for that field decides. Position in the body matters here, not spelling: an
        // "ID" after an "id" still wins.
        forEachField(document->as_object(), fields, [&](std::size_t field, const boost::json::value& v) {
            if (field == 0) id = std::string(v.as_string());
        });
        EXPECT_EQ(id, c.id) << c.body;
    }
}

}  // namespace
}  // namespace platform::json
