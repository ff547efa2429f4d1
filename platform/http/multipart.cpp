/*
 * Cuts a multipart/form-data body into views and looks fields up among them. multipartParts checks
 * the request and its Content-Type, then hands the boundary to splitParts, which walks the body
 * from delimiter to delimiter. multipartField reads each part's Content-Disposition through
 * partHeader and parseMediaType. Nothing is copied on the way, so the parts are valid only while
 * the request's body stays alive and unchanged; the overload that takes a Request returns a string
 * of its own.
 */
#include "platform/http/multipart.h"

#include <vector>

#include "platform/http/ascii.h"
#include "platform/http/media_type.h"

namespace platform::http {

namespace {

// Position just after the end of the line that starts at `pos`, accepting
// trailing blanks before CRLF or a bare LF; npos when the line holds anything else.
std::size_t skipLineEnd(std::string_view body, std::size_t pos) {
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") return pos + 2;
    if (body.substr(pos, 1) == "\n") return pos + 1;
    return std::string_view::npos;
}

enum class Split { ok, malformed, tooMany };

// Splits the body into parts; malformed unless it ends with the closing
// delimiter, and stopped at the part past `maxParts`.
Split splitParts(std::string_view body, std::string_view boundary, std::size_t maxParts,
                 std::vector<MultipartPart>& parts) {
    // Starts with the bare LF so that one search finds delimiters after CRLF and LF alike; a CR
    // before it is cut off the content below.
    const std::string lineDash = "\n--" + std::string(boundary);
    const std::string_view dash = std::string_view(lineDash).substr(1);
    // The first delimiter may follow a preamble, but always starts a line.
    std::size_t pos = 0;
    if (body.substr(0, dash.size()) != dash) {
        auto found = body.find(lineDash);
        if (found == std::string_view::npos) return Split::malformed;
        pos = found + 1;
    }
    // Each round starts with `pos` on the first dash of a delimiter.
    for (;;) {
        pos += dash.size();
        if (body.substr(pos, 2) == "--") return Split::ok;  // closing delimiter; epilogue ignored
        // Tested after the closing delimiter, so exactly `maxParts` parts still pass: with 2, a
        // third opening delimiter gives tooMany.
        if (parts.size() == maxParts) return Split::tooMany;
        // A longer word is no delimiter line: with boundary "ab", a line "--abc" makes the body
        // malformed.
        pos = skipLineEnd(body, pos);
        if (pos == std::string_view::npos) return Split::malformed;
        auto next = body.find(lineDash, pos);
        if (next == std::string_view::npos) return Split::malformed;
        // The line break before a delimiter belongs to the delimiter, not to the content.
        std::size_t contentEnd = (next > pos && body[next - 1] == '\r') ? next - 1 : next;
        std::string_view whole = body.substr(pos, contentEnd - pos);
        // Headers end at the first empty line; a part may have none at all.
        std::size_t headerEnd;
        std::size_t contentStart;
        // An empty first line has to be tested before the searches below, which could otherwise
        // take a blank line in the content for the end of the headers.
        if (whole.substr(0, 2) == "\r\n") {
            headerEnd = 0, contentStart = 2;
        } else if (whole.substr(0, 1) == "\n") {
            headerEnd = 0, contentStart = 1;
        } else if (auto crlf = whole.find("\r\n\r\n"); crlf != std::string_view::npos) {
            // The last header keeps its line end: in "A: 1\r\n\r\nhi" crlf is 4, so the headers
            // are the first 6 bytes and the content starts at 8.
            headerEnd = crlf + 2, contentStart = crlf + 4;
        } else if (auto lf = whole.find("\n\n"); lf != std::string_view::npos) {
            headerEnd = lf + 1, contentStart = lf + 2;
        } else {
            return Split::malformed;
        }
        parts.push_back({whole.substr(0, headerEnd), whole.substr(contentStart)});
        pos = next + 1;
    }
}

std::optional<std::string_view> partHeader(std::string_view headers, std::string_view name) {
    while (!headers.empty()) {
        auto eol = headers.find('\n');
        auto line = headers.substr(0, eol);
        // Moved on before the line is examined, so that the `continue` below cannot loop on the
        // same line.
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (ascii::iequals(ascii::trim(line.substr(0, colon)), name)) return ascii::trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

MultipartParts multipartParts(const Request& request, std::size_t maxParts) {
    MultipartParts split;
    if (!request.bodyComplete) return split;
    auto contentType = request.header("Content-Type");
    if (!contentType) return split;
    auto type = parseMediaType(*contentType);
    if (!type || type->value != "multipart/form-data") return split;
    auto boundary = type->param("boundary");
    if (!boundary || boundary->empty()) return split;
    const Split outcome = splitParts(request.body, *boundary, maxParts, split.parts);
    // Parts split before the failure are dropped too, so callers never see half a body.
    if (outcome != Split::ok) split.parts.clear();
    split.tooMany = outcome == Split::tooMany;
    return split;
}

std::optional<std::string_view> multipartField(const std::vector<MultipartPart>& parts, std::string_view name) {
    for (const auto& part : parts) {
        auto disposition = partHeader(part.headers, "Content-Disposition");
        if (!disposition) continue;
        auto parsed = parseMediaType(*disposition);
        if (!parsed || parsed->value != "form-data") continue;
        auto partName = parsed->param("name");
        if (!partName || *partName != name) continue;
        auto filename = parsed->param("filename");
        // An empty filename still counts as a plain field.
        if (filename && !filename->empty()) continue;
        return part.content;
    }
    return std::nullopt;
}

std::optional<std::string> multipartField(const Request& request, std::string_view name) {
    const auto split = multipartParts(request, kMaxMultipartParts);
    auto field = multipartField(split.parts, name);
    return field ? std::optional<std::string>(*field) : std::nullopt;
}

}  // namespace platform::http
