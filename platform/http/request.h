#pragma once
// One incoming HTTP request as the router and the route handlers see it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/cancellation.h"
#include "platform/http/form_params.h"

namespace platform::http {

struct Request;

// The body of a request, handed to its handler beside the request: nothing
// of it is read, nor kept, until the handler asks for it, so a request
// answered from its header alone costs no memory for its body. The
// connection that received the request provides it.
class RequestBody {
public:
    // Fills request.body and request.bodyComplete the first time; later
    // calls answer as the first did. False when the body cannot be had: the
    // caller went away or sent a malformed body, and the request's
    // cancellation has fired.
    virtual boost::asio::awaitable<bool> read(Request& request) = 0;
    // What read() answers when it would answer without waiting (the body
    // came whole with the header, or was read already), as read() would
    // have answered it; nothing when read() must be awaited. A coroutine
    // that reads the body spends no frame of read()'s on that common case.
    virtual std::optional<bool> readAtOnce(Request& request) = 0;

protected:
    ~RequestBody() = default;
};

// A body is kept in memory only up to this many bytes; a longer one is cut
// there and marked incomplete (Request::bodyComplete). A program whose rules
// look at bodies states the bound they need against this one.
inline constexpr std::size_t kMaxBodyInMemory = 10 * 1024 * 1024 + 1;

// A connection keeps one Request for all its requests, so that strings keep
// their room; readRequestHeader (connection.cpp) sets every field afresh for
// each request. A field added here must be reset there, or it would carry one
// caller's request into the next on the same connection.
struct Request {
    std::string method;    // as sent: "GET", "POST", ...
    std::string target;    // raw request-target, e.g. "/api/v1/query?query=up"
    std::string path;      // target up to the first '?', not decoded
    std::string rawQuery;  // target after the first '?', without it; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    // At most kMaxBodyInMemory bytes of the body, once its RequestBody has read it.
    std::string body;
    bool bodyComplete = true;  // false when the body was longer than kMaxBodyInMemory
    // The path of the route that took the request, as registered (the raw
    // path may spell it with percent-escapes); set by the router.
    std::string_view routePath;
    // The request's parameters, once a handler has parsed them: views into
    // rawQuery and body, valid while neither changes (the request is not
    // moved, nor its strings touched, while they are in use).
    std::optional<FormParams> form;
    // The room of an earlier request's parameters, emptied, for the next
    // request's to reuse (a connection's steady requests then parse theirs
    // without allocating).
    FormParams formRoom;
    // Fires when the caller's connection goes away while the request is served.
    platform::async::Cancellation cancellation;

    // First value of a header; names compare without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
    // The media type of Content-Type, lower-cased, without parameters ("" when absent).
    std::string mediaType() const;
};

}  // namespace platform::http
