/*
 * Pins down how requests are read and replies are built: header lookup, media type, cookies,
 * multipart form fields and the response writer. The parsing tests fill Request objects by hand,
 * without a server or socket, and mostly run tables of inputs in which each row isolates one rule.
 * Results that look alike are kept apart on purpose: a missing multipart field is nullopt while an
 * empty one is "", but a missing cookie and an empty one both read as "".
 */
#include <gtest/gtest.h>

#include "platform/http/cookie.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {
namespace {

Request withHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.headers = std::move(headers);
    return r;
}

TEST(RequestHeaders, NamesIgnoreCaseAndFirstValueCounts) {
    // The same name appears in two spellings around another header: header() must return the
    // earlier value, and headerValues() both in order.
    auto r = withHeaders({{"x-auth-token", "first"}, {"Accept", "a"}, {"X-AUTH-TOKEN", "second"}});
    EXPECT_EQ(r.header("X-Auth-Token"), "first");
    EXPECT_EQ(r.header("accept"), "a");
    EXPECT_FALSE(r.header("X-Session-Id").has_value());
    EXPECT_EQ(r.headerValues("x-Auth-token"), (std::vector<std::string_view>{"first", "second"}));
    EXPECT_TRUE(r.headerValues("Cookie").empty());
}

TEST(RequestHeaders, MediaType) {
    struct Case {
        std::optional<std::string> contentType;
        std::string expected;
    };
    // The result is lower-cased, trimmed and cut at the semicolon, so a broken parameter does no
    // harm. A value without a slash, or with a blank inside the type, gives an empty string.
    const Case cases[] = {
        {std::nullopt, ""},
        {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
        {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
        {"  multipart/form-data ; boundary=xyz", "multipart/form-data"},
        {"application/x-www-form-urlencoded; broken", "application/x-www-form-urlencoded"},
        {"text", ""},
        {"a b/c", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Request r;
        // Keeps a missing header apart from an empty one; both rows expect an empty media type.
        if (c.contentType) r.headers.emplace_back("Content-Type", *c.contentType);
        EXPECT_EQ(r.mediaType(), c.expected) << c.contentType.value_or("<none>");
    }
}

TEST(Cookies, FirstCookieOfExactlyThatName) {
    struct Case {
        std::vector<std::string> headers;
        std::string name;
        std::string expected;
    };
    // Cookie names are case-sensitive, unlike header names, and must match whole: "session" is not
    // "s". A piece without "=" is no cookie. A value with a stray quote or a backslash is passed
    // over, and the search goes on, into the next Cookie header if need be.
    const Case cases[] = {
        {{}, "s", ""},
        {{"s=abc"}, "s", "abc"},
        {{"a=1; s=abc; s=def"}, "s", "abc"},
        {{"a=1", "s=second-header"}, "s", "second-header"},
        {{"S=upper; s=lower"}, "s", "lower"},
        {{"session=x; s=y"}, "s", "y"},
        {{"  s = abc  "}, "s", " abc"},  // name is trimmed, value keeps inner blanks
        {{"s=\"quoted\""}, "s", "quoted"},
        {{"s=\""}, "s", ""},                  // a lone quote is not a valid value
        {{"s=a\"b; s=ok"}, "s", "ok"},          // invalid value skipped, next one wins
        {{"s=a\\b", "s=ok"}, "s", "ok"},
        {{";;; s=x;"}, "s", "x"},
        {{"bad name=1; s=x"}, "s", "x"},
        {{"s"}, "s", ""},
        {{"s=; s=later"}, "s", ""},            // an empty value is still the first cookie
        {{"a=1, s=2"}, "s", ""},               // commas do not separate cookies
        {{"s=a b,c"}, "s", "a b,c"},
    };
    for (const auto& c : cases) {
        Request r;
        // Each string becomes a Cookie header of its own, so a row with two strings tests the
        // search across headers.
        for (const auto& h : c.headers) r.headers.emplace_back("Cookie", h);
        EXPECT_EQ(firstCookie(r, c.name), c.expected) << (c.headers.empty() ? "" : c.headers.front());
    }
}

// bodyComplete is left at its default, which the lookups in kForm need to count as complete; the
// table test below sets it itself.
Request multipart(std::string body, std::string contentType = "multipart/form-data; boundary=XyZ") {
    Request r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

// The order of parts matters: a real file named "upload" comes before a field of that name, and
// "query" appears twice. The line break just before a delimiter belongs to the delimiter, so the
// "empty" part has an empty value, not a line break. The text before the first delimiter and after
// the last must be ignored.
const std::string kForm =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"q.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "file content\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"query\"\r\n\r\n"
    "sum(up)\r\nby (job)\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"query\"\r\n\r\n"
    "second\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"\"\r\n\r\n"
    "empty filename counts as a field\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, FindsFirstNonFileField) {
    auto r = multipart(kForm);
    // The first of the two "query" parts wins, and the line break inside its value is kept.
    EXPECT_EQ(multipartField(r, "query"), "sum(up)\r\nby (job)");
    // The earlier "upload" part has a filename and is skipped as a file; an empty filename does
    // not make a part a file.
    EXPECT_EQ(multipartField(r, "upload"), "empty filename counts as a field");
    EXPECT_EQ(multipartField(r, "empty"), "");
    EXPECT_EQ(multipartField(r, "missing"), std::nullopt);
    // Field names are compared with case, unlike the header names around them: kForm also spells
    // content-disposition in lower case.
    EXPECT_EQ(multipartField(r, "Query"), std::nullopt);
}

TEST(Multipart, RejectsWhatIsNotACompleteMultipartForm) {
    // One well-formed form shared by several rows, so that those rows differ only in content type
    // or completeness.
    const std::string simple = "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nv\r\n--b--\r\n";
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        bool complete;
        std::optional<std::string> expected;
    };
    // A form is taken whole or not at all: without the closing delimiter even a finished part "q"
    // is not returned. Bare LF line ends are accepted, and the boundary may be quoted.
    const Case cases[] = {
        {"well formed", "multipart/form-data; boundary=b", simple, true, "v"},
        {"quoted boundary", "multipart/form-data; boundary=\"b\"", simple, true, "v"},
        {"bare LF lines", "multipart/form-data; boundary=b",
         "--b\nContent-Disposition: form-data; name=\"q\"\n\nv\n--b--\n", true, "v"},
        {"incomplete body", "multipart/form-data; boundary=b", simple, false, std::nullopt},
        {"no boundary", "multipart/form-data", simple, true, std::nullopt},
        {"other type", "application/x-www-form-urlencoded; boundary=b", simple, true, std::nullopt},
        {"no closing delimiter", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nv\r\n", true, std::nullopt},
        {"part without header end", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n--b--\r\n", true, std::nullopt},
        {"other boundary", "multipart/form-data; boundary=c", simple, true, std::nullopt},
        {"not form-data", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: attachment; name=\"q\"\r\n\r\nv\r\n--b--\r\n", true, std::nullopt},
        {"empty body", "multipart/form-data; boundary=b", "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = multipart(c.body, c.contentType);
        // The "incomplete body" row carries the same bytes as the well-formed one, so this flag
        // alone causes the refusal.
        r.bodyComplete = c.complete;
        EXPECT_EQ(multipartField(r, "q"), c.expected) << c.name;
    }
}

TEST(ResponseWriter, StatusHeadersAndBody) {
    ResponseWriter w;
    EXPECT_EQ(w.status(), 200u);
    w.setHeader("Content-Type", "text/plain");
    // Replaces the value set above because names ignore case; with Allow that makes two headers,
    // not three, and the content type keeps its first place.
    w.setHeader("content-type", "application/json");
    w.setHeader("Allow", "GET");
    w.writeHeader(401);
    // The first writeHeader settles the status, so this 500 has no effect and 401 stands.
    w.writeHeader(500);
    w.write("ab");
    w.write(std::string("cd"));
    EXPECT_EQ(w.status(), 401u);
    ASSERT_EQ(w.headers().size(), 2u);
    EXPECT_EQ(w.headers()[0].second, "application/json");
    EXPECT_EQ(w.body(), "abcd");

    ResponseWriter implicit;
    // Writing a body before any writeHeader settles the status at 200, so the 404 that follows is
    // ignored.
    implicit.write("x");
    implicit.writeHeader(404);
    EXPECT_EQ(implicit.status(), 200u);
}

// A writer reused for the next reply starts empty, and a header set twice
// after reuse is still one header.
TEST(ResponseWriter, ResetLeavesNothingOfTheLastReply) {
    ResponseWriter w;
    w.setHeader("A", "1");
    w.setHeader("B", "2");
    w.setHeader("C", "3");
    // Overwrites B in place, so the writer holds three headers when it is reset.
    w.setHeader("b", "22");
    w.writeHeader(404);
    w.write("gone");
    w.reset();
    EXPECT_EQ(w.status(), 200u);
    EXPECT_TRUE(w.headers().empty());
    EXPECT_EQ(w.body(), "");

    // C was also a header of the last reply. An old entry still taking part in the lookup would
    // show in the count or the value below.
    w.setHeader("C", "x");
    w.setHeader("c", "y");
    ASSERT_EQ(w.headers().size(), 1u);
    // The second call changes only the value; the name keeps the spelling it was first set with.
    EXPECT_EQ(w.headers()[0], (ResponseWriter::Header{"C", "y"}));
}

}  // namespace
}  // namespace platform::http
