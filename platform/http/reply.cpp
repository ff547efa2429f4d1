/*
 * Builds the head of a reply from what a handler left in its ResponseWriter, and whole replies for
 * requests that could not be read. serialiseReplyHead writes the status line, the handler's
 * headers and then the server's own framing fields, while replyCarriesBody tells the sender
 * whether writer.body() goes out after it. Both rest on bodyAllowed, so the announced length and
 * the bytes sent follow one rule.
 */
#include "platform/http/reply.h"

#include <charconv>
#include <ostream>  // status.hpp of this Boost uses std::ostream without including it

#include <boost/beast/http/status.hpp>

#include "platform/http/ascii.h"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

// 1xx, 204 and 304 replies end at the empty line after the header, so they get neither a
// Content-Length nor a body.
bool bodyAllowed(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

void appendNumber(std::string& out, std::size_t n) {
    // A 64-bit number has at most 20 decimal digits, so to_chars cannot run out of room here; it
    // writes no terminator, hence the append up to its end pointer.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool serialiseReplyHead(const ResponseWriter& writer, unsigned version, bool keepAlive, std::string& out) {
    const unsigned status = writer.status();
    const bool http11 = version >= 11;
    out.assign(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(out, status);
    out += ' ';
    // A status Beast does not know still gets a reason text: 299 becomes "299 status code 299".
    if (bhttp::int_to_status(status) == bhttp::status::unknown) {
        out.append("status code ");
        appendNumber(out, status);
    } else {
        out.append(bhttp::obsolete_reason(bhttp::int_to_status(status)));
    }
    out.append("\r\n");
    for (const auto& [name, value] : writer.headers()) {
        if (ascii::iequals(name, "Content-Length") || ascii::iequals(name, "Transfer-Encoding")) continue;
        if (ascii::iequals(name, "Connection")) {
            // A handler may ask to close; it may not keep open what the caller closes.
            if (ascii::iequals(ascii::trim(value), "close")) keepAlive = false;
            // Other values are dropped too, so the line written below is the only Connection field
            // in the reply.
            continue;
        }
        appendField(out, name, value);
    }
    if (bodyAllowed(status)) {
        out.append("Content-Length: ");
        appendNumber(out, writer.body().size());
        out.append("\r\n");
    }
    // HTTP/1.1 stays open unless told; HTTP/1.0 closes unless told.
    if (http11 && !keepAlive) out.append("Connection: close\r\n");
    if (!http11 && keepAlive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    return keepAlive;
}

bool replyCarriesBody(const ResponseWriter& writer, bool head) {
    return !head && bodyAllowed(writer.status());
}

// The length is taken from the finished text, so both stay in step: 400 gives "400 Bad Request"
// and Content-Length 15.
std::string errorReply(unsigned status) {
    std::string text = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)));
    return "HTTP/1.1 " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace platform::http
