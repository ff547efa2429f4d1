/*
 * Finds one non-file field in a multipart/form-data body and returns a copy of its content.
 * multipartField checks the request and takes the boundary from Content-Type, splitParts cuts the
 * whole body into header and content views, and partHeader then looks up Content-Disposition in
 * one part after another until the wanted field turns up. Splitting finishes before any part is
 * examined, so damage after the wanted field still gives nullopt. The pieces are views into
 * request.body, which must stay unchanged until the final copy.
 */
#include "platform/http/multipart.h"

#include <vector>

#include "platform/http/ascii.h"
#include "platform/http/media_type.h"

namespace platform::http {

namespace {

// Both members point into the body given to splitParts and are valid only as long as it is.
struct Part {
    std::string_view headers;
    std::string_view content;
};

// Position just after the end of the line that starts at `pos`, accepting
// trailing blanks before CRLF or a bare LF; npos when the line holds anything else.
std::size_t skipLineEnd(std::string_view body, std::size_t pos) {
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") return pos + 2;
    if (body.substr(pos, 1) == "\n") return pos + 1;
    return std::string_view::npos;
}

// Splits the body into parts; nullopt unless it ends with the closing delimiter.
std::optional<std::vector<Part>> splitParts(std::string_view body, std::string_view boundary) {
    const std::string dash = "--" + std::string(boundary);
    // The first delimiter may follow a preamble, but always starts a line.
    std::size_t pos = 0;
    if (body.substr(0, dash.size()) != dash) {
        // Searching from the LF finds delimiters after CRLF and after a bare LF alike; the + 1
        // below steps over it to the first dash.
        auto found = body.find("\n" + dash);
        if (found == std::string_view::npos) return std::nullopt;
        pos = found + 1;
    }
    std::vector<Part> parts;
    for (;;) {
        pos += dash.size();
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; epilogue ignored
        pos = skipLineEnd(body, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        auto next = body.find("\n" + dash, pos);
        if (next == std::string_view::npos) return std::nullopt;
        // The line break before a delimiter belongs to the delimiter, not to the content: in
        // "x\r\n--b" the LF is at 2 and the CR at 1, so the content ends at 1 and is just "x".
        std::size_t contentEnd = (next > pos && body[next - 1] == '\r') ? next - 1 : next;
        std::string_view whole = body.substr(pos, contentEnd - pos);
        // Headers end at the first empty line; a part may have none at all.
        std::size_t headerEnd;
        std::size_t contentStart;
        if (whole.substr(0, 2) == "\r\n") {
            headerEnd = 0, contentStart = 2;
        } else if (whole.substr(0, 1) == "\n") {
            headerEnd = 0, contentStart = 1;
        } else if (auto crlf = whole.find("\r\n\r\n"); crlf != std::string_view::npos) {
            // The last header line keeps its line break and the empty line is dropped: "A:
            // 1\r\n\r\nx" has crlf at 4, so headers are the first 6 bytes and content starts at 8.
            headerEnd = crlf + 2, contentStart = crlf + 4;
        } else if (auto lf = whole.find("\n\n"); lf != std::string_view::npos) {
            headerEnd = lf + 1, contentStart = lf + 2;
        } else {
            return std::nullopt;
        }
        parts.push_back({whole.substr(0, headerEnd), whole.substr(contentStart)});
        // Back on the first dash of the delimiter just found, where the next round expects pos.
        pos = next + 1;
    }
}

std::optional<std::string_view> partHeader(std::string_view headers, std::string_view name) {
    while (!headers.empty()) {
        auto eol = headers.find('\n');
        auto line = headers.substr(0, eol);
        // Without the npos case, eol + 1 would wrap to 0 and the loop would read the same last
        // line for ever.
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (ascii::iequals(ascii::trim(line.substr(0, colon)), name)) return ascii::trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartField(const Request& request, std::string_view name) {
    // A body cut short gives no field, not even one that lies whole in the bytes kept.
    if (!request.bodyComplete) return std::nullopt;
    auto contentType = request.header("Content-Type");
    if (!contentType) return std::nullopt;
    auto type = parseMediaType(*contentType);
    if (!type || type->value != "multipart/form-data") return std::nullopt;
    auto boundary = type->param("boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    auto parts = splitParts(request.body, *boundary);
    if (!parts) return std::nullopt;
    for (const auto& part : *parts) {
        auto disposition = partHeader(part.headers, "Content-Disposition");
        if (!disposition) continue;
        auto parsed = parseMediaType(*disposition);
        if (!parsed || parsed->value != "form-data") continue;
        auto partName = parsed->param("name");
        if (!partName || *partName != name) continue;
        auto filename = parsed->param("filename");
        if (filename && !filename->empty()) continue;
        return std::string(part.content);
    }
    return std::nullopt;
}

}  // namespace platform::http
