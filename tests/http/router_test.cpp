/*
 * Runs requests through a Router in memory, with no socket, and compares the answers with tables
 * of expected status, headers and body. Handlers made by queryRouter write their own method and
 * path, so a body shows which route was chosen. For each Row, expectRows calls serve, which drives
 * one request to its end on its own io_context and hands back the filled ResponseWriter. The tests
 * cover the default options, options switched off, and the order in which Allow lists methods.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/router.h"

namespace platform::http {
namespace {

// Routes like the product's: GET and POST on the two query paths; the
// handler names itself in the body.
Router queryRouter(RouterOptions options = {}) {
    Router router(options);
    for (std::string path : {"/api/v1/query", "/api/v1/query_range"}) {
        for (std::string method : {"GET", "POST"}) {
            // The captures are copies because the loop variables are gone by the time a request
            // arrives. A coroutine lambda reads its captures from the closure object, not from its
            // own frame, so the router holding the handler must outlive the request being served.
            router.handle(method, path, [method, path](Request&, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
                w.setHeader("Content-Type", "application/json");
                w.write("routed " + method + " " + path);
                // Nothing here is awaited, so this statement is what makes the lambda a coroutine.
                co_return;
            });
        }
    }
    return router;
}

// A request that came without a body.
class NoBody final : public RequestBody {
public:
    // Both ways of reading report success straight away and leave the request untouched, so no
    // test can stall on a body.
    boost::asio::awaitable<bool> read(Request&) override { co_return true; }
    std::optional<bool> readAtOnce(Request&) override { return true; }
};

// The coroutine works on references to these locals. That holds because run() returns only once
// the context has no work left, before anything here is destroyed.
ResponseWriter serve(const Router& router, std::string method, std::string path, std::string query = "") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.rawQuery = std::move(query);
    // Built from the request's fields, since the parameters have been moved from by now.
    // "/api/v1/query" with "x=1" gives "/api/v1/query?x=1"; an empty query adds no "?".
    request.target = request.path + (request.rawQuery.empty() ? "" : "?" + request.rawQuery);
    ResponseWriter writer;
    NoBody body;
    boost::asio::io_context context;
    boost::asio::co_spawn(context, router.serve(request, body, writer), boost::asio::detached);
    context.run();
    return writer;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Row {
    std::string method;
    std::string path;
    // Written without its "?", which serve adds.
    std::string query;
    unsigned status;
    Headers headers;  // exactly these, in any order
    std::string body;
};

const Headers kNotFound = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// Allow ends with OPTIONS although queryRouter registers no such route: the router answers that
// method itself.
Headers notAllowed() {
    return {{"Allow", "GET, POST, OPTIONS"},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"X-Content-Type-Options", "nosniff"}};
}

// Fits only the GET redirects, which carry a link body. A POST redirect has Location alone, so
// those rows spell out their headers.
Headers moved(std::string location) {
    return {{"Location", std::move(location)}, {"Content-Type", "text/html; charset=utf-8"}};
}

void expectRows(const Router& router, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        const std::string name = row.method + " " + row.path + (row.query.empty() ? "" : "?" + row.query);
        // The checks below are EXPECTs, so one wrong row doesn't hide the results of those after
        // it.
        auto w = serve(router, row.method, row.path, row.query);
        EXPECT_EQ(w.status(), row.status) << name;
        EXPECT_EQ(w.body(), row.body) << name;
        // Both lists are copied and sorted so that order doesn't count. Names and values must
        // still match exactly, and an extra or repeated header fails the row.
        Headers got(w.headers().begin(), w.headers().end());
        auto want = row.headers;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << name;
    }
}

// Some rows rest on fine distinctions. "%71" decodes to "q", so that path is served directly
// instead of redirected, while the malformed "%zz" gets 404. Lower-case "get" is a wrong method,
// as methods are case-sensitive. PUT on "/api/v1/query/" gets 404, not 405, because neither the
// path as sent nor its corrected form has a PUT route.
TEST(Router, AnswerTable) {
    const std::string notFoundBody = "404 page not found\n";
    const std::string notAllowedBody = "Method Not Allowed\n";
    const Headers json = {{"Content-Type", "application/json"}};
    // In "/api/v1/./x/../Query_Range/" the "." goes, "x/.." cancels out, the last slash is dropped
    // and the case is matched, leaving "/api/v1/query_range". Location keeps the query as it came;
    // only the link body escapes it, so "&" becomes "&amp;" there.
    expectRows(queryRouter(), {
        // Routed requests reach their own handler.
        {"GET", "/api/v1/query", "query=up", 200, json, "routed GET /api/v1/query"},
        {"POST", "/api/v1/query_range", "", 200, json, "routed POST /api/v1/query_range"},
        {"GET", "/api/v1/%71uery", "", 200, json, "routed GET /api/v1/query"},
        // Automatic OPTIONS.
        {"OPTIONS", "/api/v1/query", "", 200, {{"Allow", "GET, POST, OPTIONS"}}, ""},
        {"OPTIONS", "/api/v1/query_range", "x=1", 200, {{"Allow", "GET, POST, OPTIONS"}}, ""},
        // Wrong methods, HEAD included.
        {"HEAD", "/api/v1/query", "", 405, notAllowed(), notAllowedBody},
        {"PUT", "/api/v1/query", "", 405, notAllowed(), notAllowedBody},
        {"DELETE", "/api/v1/query_range", "", 405, notAllowed(), notAllowedBody},
        {"PATCH", "/api/v1/query", "", 405, notAllowed(), notAllowedBody},
        {"get", "/api/v1/query", "", 405, notAllowed(), notAllowedBody},
        // Trailing slash: 301 for GET with a link body, 307 without body for POST; query kept.
        {"GET", "/api/v1/query/", "query=up&time=1", 301, moved("/api/v1/query?query=up&time=1"),
         "<a href=\"/api/v1/query?query=up&amp;time=1\">Moved Permanently</a>.\n\n"},
        {"GET", "/api/v1/query_range/", "", 301, moved("/api/v1/query_range"),
         "<a href=\"/api/v1/query_range\">Moved Permanently</a>.\n\n"},
        {"POST", "/api/v1/query/", "query=up", 307, {{"Location", "/api/v1/query?query=up"}}, ""},
        // Fixed path: cleaned, case-insensitive, trailing-slash-insensitive.
        {"GET", "/API/V1/QUERY", "", 301, moved("/api/v1/query"), "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
        {"GET", "//api/v1//query", "a=b", 301, moved("/api/v1/query?a=b"),
         "<a href=\"/api/v1/query?a=b\">Moved Permanently</a>.\n\n"},
        {"POST", "/api/v1/./x/../Query_Range/", "", 307, {{"Location", "/api/v1/query_range"}}, ""},
        {"GET", "/Api/v1/query/", "q=\"<'>\"", 301, moved("/api/v1/query?q=\"<'>\""),
         "<a href=\"/api/v1/query?q=&#34;&lt;&#39;&gt;&#34;\">Moved Permanently</a>.\n\n"},
        // Everything else.
        {"GET", "/", "", 404, kNotFound, notFoundBody},
        {"GET", "/api/v1/labels", "", 404, kNotFound, notFoundBody},
        {"GET", "/api/v1/query/x", "", 404, kNotFound, notFoundBody},
        {"OPTIONS", "/other", "", 404, kNotFound, notFoundBody},
        {"OPTIONS", "/api/v1/query/", "", 404, kNotFound, notFoundBody},
        {"PUT", "/api/v1/query/", "", 404, kNotFound, notFoundBody},
        {"HEAD", "/API/V1/QUERY", "", 404, kNotFound, notFoundBody},
        {"GET", "/api/v1/%zz", "", 404, kNotFound, notFoundBody},
    });
}

// With everything off, paths that would be redirected and methods that would get 405 or an
// automatic OPTIONS reply all end as the plain 404. The second table shows that the slash redirect
// doesn't depend on the fixed-path one.
TEST(Router, SwitchesOff) {
    const std::string notFoundBody = "404 page not found\n";
    expectRows(queryRouter(RouterOptions{.redirectTrailingSlash = false,
                                         .redirectFixedPath = false,
                                         .handleMethodNotAllowed = false,
                                         .handleOptions = false}), {
        {"GET", "/api/v1/query/", "", 404, kNotFound, notFoundBody},
        {"GET", "/API/V1/QUERY", "", 404, kNotFound, notFoundBody},
        {"PUT", "/api/v1/query", "", 404, kNotFound, notFoundBody},
        {"OPTIONS", "/api/v1/query", "", 404, kNotFound, notFoundBody},
    });
    // Only the trailing-slash switch: a case mismatch is no longer fixed.
    expectRows(queryRouter(RouterOptions{.redirectTrailingSlash = true,
                                         .redirectFixedPath = false,
                                         .handleMethodNotAllowed = true,
                                         .handleOptions = true}), {
        {"GET", "/api/v1/query/", "", 301, moved("/api/v1/query"), "<a href=\"/api/v1/query\">Moved Permanently</a>.\n\n"},
        {"GET", "/API/V1/QUERY", "", 404, kNotFound, notFoundBody},
    });
}

// For "*", Allow joins the methods of both paths, each once: POST and DELETE from "/p", then GET
// from "/o", with OPTIONS last.
TEST(Router, AllowListsMethodsInRegistrationOrderAndOptionsCanBeRouted) {
    Router router;
    // Despite its name it writes a body, which tells a routed OPTIONS on "/o" from the automatic
    // one on "/p", whose body is empty.
    auto noop = [](Request&, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.write("own options");
        co_return;
    };
    // The order of these calls is part of the test: POST before DELETE gives "POST, DELETE,
    // OPTIONS".
    router.handle("POST", "/p", noop);
    router.handle("DELETE", "/p", noop);
    // Registered before GET, yet expected last in Allow for "/o" and listed there only once.
    router.handle("OPTIONS", "/o", noop);
    router.handle("GET", "/o", noop);
    expectRows(router, {
        {"OPTIONS", "/p", "", 200, {{"Allow", "POST, DELETE, OPTIONS"}}, ""},
        {"GET", "/p", "", 405,
         {{"Allow", "POST, DELETE, OPTIONS"}, {"Content-Type", "text/plain; charset=utf-8"},
          {"X-Content-Type-Options", "nosniff"}},
         "Method Not Allowed\n"},
        {"OPTIONS", "/o", "", 200, {}, "own options"},
        {"PUT", "/o", "", 405,
         {{"Allow", "GET, OPTIONS"}, {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
         "Method Not Allowed\n"},
        {"OPTIONS", "*", "", 200, {{"Allow", "POST, DELETE, GET, OPTIONS"}}, ""},
    });
}

}  // namespace
}  // namespace platform::http
