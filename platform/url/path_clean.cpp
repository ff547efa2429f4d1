/*
 * Normalises slash-separated paths in one pass from left to right, by text alone. The output
 * string doubles as a stack: an element is pushed at its end, and ".." cuts the last one off
 * again, but never below a floor. Joining only puts a slash between its two parts and leaves
 * doubled slashes to the cleaning pass.
 */
#include "platform/url/path_clean.h"

namespace platform::url {

std::string cleanPathDropTrailingSlash(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    // Length of `out` below which ".." may not back up: the root, or the
    // leading ".." elements of a relative path.
    std::size_t dotdotFloor = out.size();

    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(i, end - i);
        i = end;

        if (element == ".") continue;
        if (element == "..") {
            if (out.size() > dotdotFloor) {
                // Back up to the previous "/" (or to the floor).
                std::size_t cut = out.size();
                while (cut > dotdotFloor && out[cut - 1] != '/') --cut;
                // With "/a/b" the scan stops at 3, just behind the second slash; dropping that
                // slash as well leaves "/a".
                if (cut > dotdotFloor) --cut;  // the separator itself
                out.resize(cut);
                if (rooted && out.empty()) out.push_back('/');
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                // The ".." just written must survive later ones, so the floor moves up behind it:
                // "../a/.." ends as "..", and one more ".." gives "../..".
                dotdotFloor = out.size();
            }
            continue;
        }
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out += element;
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return {};
    if (a.empty()) return cleanPathDropTrailingSlash(b);
    if (b.empty()) return cleanPathDropTrailingSlash(a);
    std::string joined;
    joined.reserve(a.size() + b.size() + 1);
    joined.append(a).push_back('/');
    joined.append(b);
    return cleanPathDropTrailingSlash(joined);
}

}  // namespace platform::url
