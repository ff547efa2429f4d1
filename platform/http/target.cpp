/*
 * Checks and splits request targets without decoding them, and normalises paths into new strings.
 * The two public functions are independent: splitTarget() leaves dot segments as they are, and
 * cleanPathKeepTrailingSlash() does not validate.
 */
#include "platform/http/target.h"

#include <cctype>
#include <vector>

#include "platform/strconv/percent.h"

namespace platform::http {

namespace {

// Each '%' is checked at its own position, and the loop then passes over what follows as ordinary
// characters. Space, controls and DEL fail; bytes from 0x80 up pass.
bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x21 || c == 0x7f) return false;
        if (c == '%' && platform::strconv::percentEscapeValue(s, i) < 0) return false;
    }
    return true;
}

bool hasControl(std::string_view s) {
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target) {
    if (target == "*") return TargetParts{target, {}};
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (path.empty() || path.front() != '/') {
        // Absolute form: scheme "://" authority path. Only the path matters here.
        auto scheme = path.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
        for (char c : path.substr(0, scheme)) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        }
        auto rest = path.substr(scheme + 3);
        auto slash = rest.find('/');
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (!validEscapes(path) || hasControl(query)) return std::nullopt;
    return TargetParts{path, query};
}

std::string cleanPathKeepTrailingSlash(std::string_view path) {
    std::vector<std::string_view> segments;
    bool trailing = !path.empty() && path.back() == '/';
    std::size_t pos = 0;
    // After a final '/', pos equals the size and yields one empty segment, which is dropped;
    // trailing already remembers that slash.
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") {
            // At the root there is nothing to remove: "/../a" gives "/a". Elsewhere the last
            // segment goes: "/a//b/../c/" gives "/a/c/".
            if (!segments.empty()) segments.pop_back();
        } else if (seg == ".") {
            trailing = trailing || slash == std::string_view::npos;
        } else if (!seg.empty()) {
            segments.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::string out;
    for (auto seg : segments) {
        out.push_back('/');
        out.append(seg);
    }
    // With no segment left, as for "" or "/a/..", the result is still "/", not an empty string.
    if (out.empty()) return "/";
    if (trailing) out.push_back('/');
    return out;
}

}  // namespace platform::http
