#include "platform/url/query_string.h"
#include "platform/strconv/hex.h"

#include <algorithm>

namespace platform::url {
namespace {

// Appends the decoded form of `text` to `out`; false on a bad or truncated
// "%" escape.
bool decodeComponent(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= text.size()) return false;
            int hi = platform::strconv::hexDigitValue(text[i + 1]);
            int lo = platform::strconv::hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void encodeComponent(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

}  // namespace

std::vector<Param> parseQuery(std::string_view raw) {
    std::vector<Param> params;
    while (!raw.empty()) {
        auto end = raw.find_first_of("&;");
        std::string_view segment = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
        if (segment.empty()) continue;

        auto eq = segment.find('=');
        std::string_view key = segment.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
        Param param;
        if (!decodeComponent(key, param.key) || !decodeComponent(value, param.value)) continue;
        params.push_back(std::move(param));
    }
    return params;
}

std::optional<std::string_view> firstValue(const std::vector<Param>& params, std::string_view key) {
    for (const auto& param : params) {
        if (param.key == key) return std::string_view(param.value);
    }
    return std::nullopt;
}

std::string encodeQuery(std::vector<Param> params) {
    std::stable_sort(params.begin(), params.end(),
                     [](const Param& a, const Param& b) { return a.key < b.key; });
    std::size_t estimate = 0;
    for (const auto& param : params) estimate += param.key.size() + param.value.size() + 2;
    std::string out;
    out.reserve(estimate + estimate / 4);
    for (const auto& param : params) {
        if (!out.empty()) out.push_back('&');
        encodeComponent(param.key, out);
        out.push_back('=');
        encodeComponent(param.value, out);
    }
    return out;
}

}  // namespace platform::url
