#include "platform/http/reply.h"

#include <boost/beast/http/status.hpp>

#include "platform/http/ascii.h"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

bool bodyAllowed(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

bhttp::response<bhttp::string_body> buildResponse(ResponseWriter& writer, unsigned version, bool head,
                                                 bool keepAlive) {
    bhttp::response<bhttp::string_body> response;
    const unsigned status = writer.status();
    response.result(status);
    if (bhttp::int_to_status(status) == bhttp::status::unknown) {
        response.reason("status code " + std::to_string(status));
    }
    response.version(version >= 11 ? 11 : 10);
    for (const auto& [name, value] : writer.headers()) {
        if (ascii::iequals(name, "Content-Length") || ascii::iequals(name, "Transfer-Encoding")) continue;
        if (ascii::iequals(name, "Connection")) {
            // A handler may ask to close; it may not keep open what the caller closes.
            if (ascii::iequals(ascii::trim(value), "close")) keepAlive = false;
            continue;
        }
        response.insert(name, value);
    }
    if (bodyAllowed(status)) {
        response.content_length(writer.body().size());
        if (!head) response.body() = std::move(writer.body());
    }
    response.keep_alive(keepAlive);
    return response;
}

std::string errorReply(unsigned status) {
    std::string text = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)));
    return "HTTP/1.1 " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace platform::http
