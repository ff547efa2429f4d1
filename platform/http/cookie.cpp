/*
 * Walks the Cookie headers pair by pair and returns a view into the request's storage; the string
 * variant copies that view, so its result may outlive the request.
 */
#include "platform/http/cookie.h"

#include <optional>

#include "platform/http/ascii.h"

namespace platform::http {

namespace {

std::optional<std::string_view> cookieValue(std::string_view raw) {
    // A lone quote is no pair: it stays and fails the byte check below.
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    for (char c : raw) {
        if (!isCookieValueByte(c)) return std::nullopt;
    }
    return raw;
}

}  // namespace

std::string firstCookie(const Request& request, std::string_view name) {
    return std::string(firstCookieView(request, name));
}

std::string_view firstCookieView(const Request& request, std::string_view name) {
    for (std::string_view line : request.headerValues("Cookie")) {
        while (!line.empty()) {
            auto semi = line.find(';');
            auto part = ascii::trim(line.substr(0, semi));
            // Without the npos case, npos + 1 would wrap to 0 and the last pair would repeat
            // forever.
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            auto key = ascii::trim(part.substr(0, eq));
            if (!ascii::isToken(key) || key != name) continue;
            // A name without '=' has an empty value; blanks after '=' are kept.
            auto value = cookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
            if (value) return *value;
        }
    }
    return {};
}

}  // namespace platform::http
