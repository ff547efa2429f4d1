/*
 * Checks where a request parameter is looked up: first a urlencoded body, then the URL query, then
 * multipart fields, the first source that has the name winning even with an empty value.
 * formOrUrlValue stops before the multipart fields, and formBodyParams reads the body alone. The
 * requests are built in memory by one helper.
 */
#include "cmd/quellar/form_values.h"

#include <gtest/gtest.h>

namespace quellar {
namespace {

// An empty contentType leaves the header out altogether instead of adding an empty one.
// bodyComplete keeps its default, under which the body is read.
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
    // In the oversized row, "q=big&" puts the body six bytes above kMaxFormBody. The whole body is
    // then ignored, even the q at its start, and the URL's value is used.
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
    for (auto& c : cases) {
        EXPECT_EQ(formValue(c.r, "q"), c.expected) << c.name;
    }
}

// "all_projects" is read this way: multipart fields never switch it on.
TEST(FormValue, FormOrUrlValueLeavesMultipartOut) {
    const std::string part =
        "--b\r\nContent-Disposition: form-data; name=\"all_projects\"\r\n\r\n1\r\n--b--\r\n";
    auto multipart = request("POST", "", "multipart/form-data; boundary=b", part);
    // Shows first that the field can be read, so the nullopt below comes from leaving multipart
    // out and not from a malformed body.
    EXPECT_EQ(formValue(multipart, "all_projects"), "1");
    EXPECT_EQ(formOrUrlValue(multipart, "all_projects"), std::nullopt);
    EXPECT_EQ(formOrUrlValue(request("POST", "all_projects=0", "application/x-www-form-urlencoded", "all_projects=1"),
                             "all_projects"),
              "1");
    EXPECT_EQ(formOrUrlValue(request("GET", "all_projects=true", "", ""), "all_projects"), "true");
}

TEST(FormValue, IncompleteBodyContributesNothing) {
    auto r = request("POST", "", "application/x-www-form-urlencoded", "q=cut");
    // "cut" might be the start of a longer value, so nothing of an incomplete body is used, not
    // even pairs that look whole.
    r.bodyComplete = false;
    EXPECT_TRUE(formBodyParams(r).empty());
    EXPECT_EQ(formValue(r, "q"), std::nullopt);
}

}  // namespace
}  // namespace quellar
