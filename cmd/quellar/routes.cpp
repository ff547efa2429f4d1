// The routes and the replies: every query route passes access control, then
// its API function, then one reply.

#include "cmd/quellar/routes.h"

#include <utility>

namespace quellar {

void respond(platform::http::ResponseWriter& w, std::string data, platform::budget::Lease lease) {
    w.setHeader("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(std::move(data), std::move(lease));
}

// Sends no body: err.code becomes the HTTP status, so Error{401, ...} answers 401, and any text
// the error carries is not passed to the writer.
void respondError(platform::http::ResponseWriter& w, const Error& err) {
    w.setHeader("Content-Type", "application/json");
    w.writeHeader(static_cast<unsigned>(err.code));
}

platform::http::Handler wrapApiFunc(const Quellar& q, apiFunc f) {
    // The coroutine reads q and f through the closure, not from its own frame, so the stored
    // handler and q must both outlive every request in progress.
    return [&q, f = std::move(f)](platform::http::Request& r, platform::http::RequestBody& body,
                                  platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        authResult auth;
        // An answer available at once skips the co_await; only an empty optional leads to the
        // suspending path.
        if (auto known = q.authenticateAtOnce(r, body)) {
            auth = std::move(*known);
        } else {
            auth = co_await q.authenticate(r, body);
        }
        if (auth.err) {
            respondError(w, *auth.err);
            co_return;
        }
        // Reached only without an auth error, which must mean projectId is set. f gets a reference
        // into auth, which this frame keeps alive across the suspension.
        apiFuncResult result = co_await f(r, body, *auth.projectId);
        if (result.err) {
            respondError(w, *result.err);
            co_return;
        }
        respond(w, std::move(result.data), std::move(result.lease));
    };
}

platform::http::Router NewRouter(const Quellar& q) {
    platform::http::Router router;
    apiFunc query = [&q](platform::http::Request& r, platform::http::RequestBody& body,
                         const std::string& restriction) { return q.query(r, body, restriction); };
    for (std::string_view path : kQueryApiPaths) {
        // wrapApiFunc takes its function by value, so each registration owns a copy of query.
        router.handle("GET", std::string(path), wrapApiFunc(q, query));
        router.handle("POST", std::string(path), wrapApiFunc(q, query));
    }
    return router;
}

}  // namespace quellar
