/*
 * Builds HTTP requests by hand and checks where a parameter's value is found and when a request is
 * refused. parseParams has to run first: it fills the request's form, and until then formValue
 * finds nothing. Two kinds of limit act differently: a body over kMaxFormBody is ignored and
 * parsing still succeeds, while too many parameters or too many decoded bytes, summed over URL and
 * body, make parseParams fail and leave form unset. The parsed form holds views into the request,
 * so the request has to stay alive and unchanged while it is in use.
 */
#include "cmd/quellar/form_values.h"

#include <gtest/gtest.h>

namespace quellar {
namespace {

// An empty contentType adds no header at all, rather than a header with an empty value. The method
// matters as much as the type: the cases below expect a form body to be read for POST and ignored
// for GET.
platform::http::Request request(std::string method, std::string rawQuery, std::string contentType, std::string body) {
    platform::http::Request r;
    r.method = std::move(method);
    r.path = "/api/v1/query";
    r.rawQuery = std::move(rawQuery);
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

TEST(FormValue, LooksInBodyThenUrlThenMultipart) {
    const std::string form = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=b";
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nfrom-part\r\n--b--\r\n";
    // Competing places hold different texts, so the answer shows which place won. In the oversized
    // case the body is "q=big&" plus kMaxFormBody bytes, six over the limit; q stands at its very
    // front, yet the whole body is dropped and the URL answers. In the last case the first q is
    // empty and still wins over "later": an empty value is a found value, unlike nullopt.
    struct Case {
        const char* name;
        platform::http::Request r;
        std::optional<std::string> expected;
    } cases[] = {
        {"absent", request("GET", "a=1", "", ""), std::nullopt},
        {"url", request("GET", "x=1&q=from+url&q=second", "", ""), "from url"},
        {"body before url", request("POST", "q=from-url", form, "q=from%20body"), "from body"},
        {"body of a GET is not read", request("GET", "q=from-url", form, "q=from-body"), "from-url"},
        {"body of another type is not read", request("POST", "q=from-url", "text/plain", "q=x"), "from-url"},
        {"form type with parameters", request("POST", "", form + "; charset=utf-8", "q=b"), "b"},
        {"body over 10 MiB counts for nothing",
         request("POST", "q=from-url", form, "q=big&" + std::string(kMaxFormBody, 'x')), "from-url"},
        {"multipart last", request("POST", "", multipart, part), "from-part"},
        {"url before multipart", request("POST", "q=from-url", multipart, part), "from-url"},
        {"empty value counts", request("GET", "q=&q=later", "", ""), ""},
    };
    // The loop variable is a mutable reference because parseParams stores its result in the
    // request itself, where formValue then looks.
    for (auto& c : cases) {
        ASSERT_TRUE(parseParams(c.r)) << c.name;
        EXPECT_EQ(formValue(c.r, "q"), c.expected) << c.name;
    }
}

// "all_projects" is read this way: multipart fields never switch it on.
TEST(FormValue, FormOrUrlValueLeavesMultipartOut) {
    const std::string part =
        "--b\r\nContent-Disposition: form-data; name=\"all_projects\"\r\n\r\n1\r\n--b--\r\n";
    auto multipart = request("POST", "", "multipart/form-data; boundary=b", part);
    ASSERT_TRUE(parseParams(multipart));
    EXPECT_EQ(formValue(multipart, "all_projects"), "1");
    EXPECT_EQ(formOrUrlValue(multipart, "all_projects"), std::nullopt);
    // Both places name the parameter with opposite values, so "1" can only have come from the
    // body.
    auto both = request("POST", "all_projects=0", "application/x-www-form-urlencoded", "all_projects=1");
    ASSERT_TRUE(parseParams(both));
    EXPECT_EQ(formOrUrlValue(both, "all_projects"), "1");
    // Names are compared decoded too: %70 is "p" and %75 is "u", so this reads as
    // all_projects=true.
    auto url = request("GET", "all_%70rojects=tr%75e", "", "");
    ASSERT_TRUE(parseParams(url));
    EXPECT_EQ(formOrUrlValue(url, "all_projects"), "true");
}

TEST(FormValue, IncompleteBodyContributesNothing) {
    auto r = request("POST", "", "application/x-www-form-urlencoded", "q=cut");
    // A body that did not arrive whole is skipped without failing the parse: "cut" may be only the
    // start of the real value, so it must not be taken for q.
    r.bodyComplete = false;
    ASSERT_TRUE(parseParams(r));
    EXPECT_TRUE(paramsOf(r).body.empty());
    EXPECT_EQ(formValue(r, "q"), std::nullopt);
}

TEST(FormValue, NothingBeforeTheParametersAreParsed) {
    auto r = request("GET", "q=1", "", "");
    // A lookup before parsing gives the same nullopt as an absent parameter, so a caller that
    // forgets parseParams gets no error to warn it.
    EXPECT_EQ(formValue(r, "q"), std::nullopt);
    ASSERT_TRUE(parseParams(r));
    EXPECT_EQ(formValue(r, "q"), "1");
}

// n parameters "a" joined by "&", each "a" one decoded byte.
std::string params(std::size_t n, std::string_view one = "a") {
    // params(3) is "a&a&a": five bytes as sent, three parameters, three decoded bytes. The
    // separator goes only between items, so no empty segment is added at either end.
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) text += '&';
        text += one;
    }
    return text;
}

// n multipart parts named "p", each holding `content`.
std::string parts(std::size_t n, const std::string& content = "") {
    // The delimiter "--b" fits only requests whose Content-Type says boundary=b. With n = 0 just
    // the closing delimiter is left.
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n" + content + "\r\n";
    return body + "--b--\r\n";
}

TEST(ParseParams, BoundsTheCountAndTheDecodedSizeOfUrlAndBodyTogether) {
    const std::string form = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=b";
    // Pairing half with kMaxParams - half, not with half again, makes the sum exactly kMaxParams
    // even when that is odd.
    const std::size_t half = kMaxParams / 2;
    // "k=" and a value: the decoded size of one parameter is 1 + the value's.
    const std::string fullValue(kMaxParamBytes - 1, 'v');
    // Limits are tested exactly at the bound and one past it. "k=" with fullValue decodes to 1 +
    // (kMaxParamBytes - 1) bytes, so one more "v", or a one-byte body beside it, is refused. "%76"
    // takes three bytes as sent but decodes to one "v", so replacing the first "v" with it stays
    // at the bound. The body with a million parameters is about 2 MB, below the 10 MiB at which a
    // body is ignored, so it is the count that refuses it.
    struct Case {
        const char* name;
        platform::http::Request r;
        bool accepted;
    } cases[] = {
        {"url at the count", request("GET", params(kMaxParams), "", ""), true},
        {"url past the count", request("GET", params(kMaxParams + 1), "", ""), false},
        {"body at the count", request("POST", "", form, params(kMaxParams)), true},
        {"body past the count", request("POST", "", form, params(kMaxParams + 1)), false},
        {"url and body together at the count", request("POST", params(half), form, params(kMaxParams - half)), true},
        {"url and body together past it", request("POST", params(half), form, params(kMaxParams - half + 1)), false},
        {"empty segments do not count", request("GET", "&&;;" + params(kMaxParams) + "&&&", "", ""), true},
        {"undecodable segments count", request("GET", params(kMaxParams) + "&%zz", "", ""), false},
        {"a million tiny parameters", request("POST", "", form, "query=up&" + params(1'000'000)), false},
        {"decoded size at the bound", request("GET", "k=" + fullValue, "", ""), true},
        {"decoded size past the bound", request("GET", "k=" + fullValue + "v", "", ""), false},
        {"escapes count decoded", request("GET", "k=%76" + fullValue.substr(1), "", ""), true},
        {"size of url and body together", request("POST", "k=" + fullValue, form, "x"), false},
        {"an unread body type does not count", request("POST", params(kMaxParams), "text/plain", "a&b"), true},
        {"the body of a GET does not count", request("GET", params(kMaxParams), form, "a&b"), true},
        {"multipart at the count", request("POST", params(half), multipart, parts(kMaxParams - half)), true},
        {"multipart past the count", request("POST", params(half), multipart, parts(kMaxParams - half + 1)), false},
        {"multipart content and url at the size",
         request("POST", "k=" + std::string(kMaxParamBytes / 2 - 1, 'v'), multipart,
                 parts(1, std::string(kMaxParamBytes / 2, 'c'))),
         true},
        {"multipart content and url past the size",
         request("POST", "k=" + std::string(kMaxParamBytes / 2, 'v'), multipart,
                 parts(1, std::string(kMaxParamBytes / 2, 'c'))),
         false},
    };
    for (auto& c : cases) {
        const auto parsed = parseParams(c.r);
        EXPECT_EQ(parsed.ok(), c.accepted) << c.name;
        // A refused request must not keep a partly filled form, or later lookups would answer from
        // parameters that were over the limit.
        EXPECT_EQ(c.r.form.has_value(), c.accepted) << c.name;
    }
}

TEST(FormValue, FlagIsTrueOnlyForTheTextsParseBoolTakesAsTrue) {
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        platform::http::Request r;
        // The value is compared whole and untrimmed: "+true" decodes to " true" and fails, and a
        // megabyte of "t" fails although a single "t" is a true text for ParseBool. In "body
        // first" the body's 0 settles the flag; a false value does not fall through to the URL's
        // 1.
        bool expected;
    } cases[] = {
        {"absent", request("GET", "x=1", "", ""), false},
        {"one", request("GET", "f=1", "", ""), true},
        {"true, escaped", request("GET", "f=%54%52%55%45", "", ""), true},
        {"yes", request("GET", "f=yes", "", ""), false},
        {"empty", request("GET", "f=", "", ""), false},
        {"blank before", request("GET", "f=+true", "", ""), false},
        {"body first", request("POST", "f=1", form, "f=0"), false},
        {"a long value", request("POST", "", form, "f=" + std::string(1 << 20, 't')), false},
        {"first value counts", request("GET", "f=true&f=0", "", ""), true},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(parseParams(c.r)) << c.name;
        EXPECT_EQ(formOrUrlFlag(c.r, "f"), c.expected) << c.name;
    }
}

TEST(ParseParams, AParsedFormIsViewsIntoTheRequest) {
    auto r = request("POST", "a=1&q=url", "application/x-www-form-urlencoded", "q=%7Bbody%7D&b=2");
    ASSERT_TRUE(parseParams(r));
    const auto& form = paramsOf(r);
    ASSERT_EQ(form.body.size(), 2u);
    ASSERT_EQ(form.url.size(), 2u);
    // The value starts two bytes in, after "q="; in the URL it starts at 6, after "a=1&q=". Equal
    // addresses prove that nothing was copied, so changing body or rawQuery after parsing would
    // leave these views dangling or wrong.
    EXPECT_EQ(form.body[0].value.data(), r.body.data() + 2);
    EXPECT_EQ(form.url[1].value.data(), r.rawQuery.data() + 6);
    // The raw lookup returns the bytes as sent, escapes included; decoding happens only in
    // formOrUrlValue.
    EXPECT_EQ(rawFormOrUrlValue(r, "q"), "%7Bbody%7D");
    EXPECT_EQ(formOrUrlValue(r, "q"), "{body}");
}

}  // namespace
}  // namespace quellar
