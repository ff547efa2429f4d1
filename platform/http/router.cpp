/*
 * Matches a request by method and decoded path and returns the handler's own coroutine from
 * serve(). Whatever matches no route is answered on the spot by answerUnrouted(), which tries a
 * redirect, then OPTIONS or 405, and ends in 404. The route list is searched from its start each
 * time, so registration order settles which redirect target wins and how Allow is listed.
 */
#include "platform/http/router.h"

#include <utility>

#include "platform/http/ascii.h"
#include "platform/http/target.h"
#include "platform/strconv/percent.h"

namespace platform::http {

namespace {

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void plainError(ResponseWriter& writer, unsigned status, std::string_view body) {
    writer.setHeader("Content-Type", "text/plain; charset=utf-8");
    writer.setHeader("X-Content-Type-Options", "nosniff");
    // Must come before write(), which would otherwise settle the status on 200.
    writer.writeHeader(status);
    writer.write(body);
}

void redirect(const Request& request, ResponseWriter& writer, const std::string& path) {
    std::string location = path;
    // The query travels on undecoded, so "/p/?a=1" is sent to "/p?a=1".
    if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
    const bool get = request.method == "GET";
    writer.setHeader("Location", location);
    if (get) {
        writer.setHeader("Content-Type", "text/html; charset=utf-8");
        writer.writeHeader(301);
        writer.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
    } else {
        // 307 keeps the method and body, so a redirected POST is not turned into a GET.
        writer.writeHeader(307);
    }
}

// What serve() returns for an answer of the router's own, given already.
boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

void Router::handle(std::string method, std::string path, Handler handler) {
    for (auto& route : routes_) {
        if (route.method == method && route.path == path) {
            // Replaced in place, so the route keeps its position in the search order.
            route.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
    for (const auto& route : routes_) {
        if (route.method == method && route.path == path) return &route;
    }
    return nullptr;
}

std::string Router::allowed(std::string_view path, std::string_view except) const {
    std::vector<std::string_view> methods;
    for (const auto& route : routes_) {
        // "*" stands for the whole server and gathers the methods of every route.
        if (path != "*" && route.path != path) continue;
        if (route.method == except || route.method == "OPTIONS") continue;
        bool seen = false;
        for (auto m : methods) seen = seen || m == route.method;
        if (!seen) methods.push_back(route.method);
    }
    // Also empty when the path is routed for OPTIONS or the excepted method alone; callers then
    // fall through to 404.
    if (methods.empty()) return {};
    std::string allow;
    for (auto m : methods) {
        allow.append(m);
        allow.append(", ");
    }
    // Each method left a trailing ", ", so GET and POST become "GET, POST, OPTIONS"; without
    // OPTIONS the last two characters are cut off below.
    if (options_.handleOptions || find("OPTIONS", path) != nullptr) return allow + "OPTIONS";
    allow.resize(allow.size() - 2);
    return allow;
}

std::string Router::redirectTarget(std::string_view method, std::string_view path) const {
    if (options_.redirectTrailingSlash) {
        for (const auto& route : routes_) {
            if (route.method != method) continue;
            std::string_view routed = route.path;
            // The lengths are compared first, so back() is never called on an empty view. Case
            // counts here: "/P/" does not match "/p" until the fixed-path step.
            if ((path.size() == routed.size() + 1 && path.back() == '/' && path.starts_with(routed)) ||
                (routed.size() == path.size() + 1 && routed.back() == '/' && routed.starts_with(path))) {
                return route.path;
            }
        }
    }
    if (!options_.redirectFixedPath) return {};
    const std::string cleaned = cleanPathKeepTrailingSlash(path);
    const Route* nearMatch = nullptr;
    for (const auto& route : routes_) {
        if (route.method != method) continue;
        // A match that differs at most in case returns at once and beats a near match found
        // earlier: with "/a/" and "/a" registered in that order, "/A" goes to "/a".
        if (ascii::iequals(cleaned, route.path)) return route.path;
        if (!options_.redirectTrailingSlash || nearMatch != nullptr) continue;
        std::string_view c = cleaned;
        std::string_view r = route.path;
        // The size check keeps the root as "/" instead of reducing it to nothing.
        if (c.size() > 1 && c.back() == '/') c.remove_suffix(1);
        if (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
        if (ascii::iequals(c, r)) nearMatch = &route;
    }
    return nearMatch != nullptr ? nearMatch->path : std::string();
}

boost::asio::awaitable<void> Router::serve(Request& request, RequestBody& body, ResponseWriter& writer) const {
    // Routes are matched on the decoded path, so "/api/v1/%71uery" is "/api/v1/query".
    const auto decoded = platform::strconv::percentDecode(request.path);
    if (decoded) {
        if (const Route* route = find(request.method, *decoded)) {
            // A view into the route's own string, so the route list must not change while a
            // request is being served.
            request.routePath = route->path;
            return route->handler(request, body, writer);
        }
    }
    answerUnrouted(request, decoded, writer);
    return answered();
}

void Router::answerUnrouted(const Request& request, const std::optional<std::string>& decodedPath,
                            ResponseWriter& writer) const {
    // A path that cannot be decoded skips redirects and Allow and gets the 404 below.
    if (decodedPath) {
        const std::string_view path = *decodedPath;
        if (request.method != "CONNECT" && path != "/" && path != "*") {
            // Only routes of the request's own method count as targets. With GET on "/p" alone,
            // GET "/p/" is redirected, but POST "/p/" finds no target, then no methods for that
            // exact path, and ends in 404.
            if (auto target = redirectTarget(request.method, path); !target.empty()) {
                redirect(request, writer, target);
                return;
            }
        }
        if (request.method == "OPTIONS" && options_.handleOptions) {
            if (auto allow = allowed(path, "OPTIONS"); !allow.empty()) {
                writer.setHeader("Allow", std::move(allow));
                writer.writeHeader(200);
                return;
            }
        } else if (options_.handleMethodNotAllowed && path != "*") {
            if (auto allow = allowed(path, request.method); !allow.empty()) {
                writer.setHeader("Allow", std::move(allow));
                plainError(writer, 405, "Method Not Allowed\n");
                return;
            }
        }
    }
    plainError(writer, 404, "404 page not found\n");
}

}  // namespace platform::http
