#include "cmd/quellar/redact.h"

#include <vector>

#include "platform/json/parse.h"

namespace quellar {
namespace {

// Appends up to a fixed number of bytes; what does not fit marks it cut.
class BoundedText {
public:
    explicit BoundedText(std::size_t limit) : limit_(limit) {}

    void append(std::string_view part) {
        const std::size_t room = limit_ - text_.size();
        if (part.size() > room) {
            part = part.substr(0, room);
            cut_ = true;
        }
        text_.append(part);
    }
    bool cut() const noexcept { return cut_; }
    std::size_t size() const noexcept { return text_.size(); }
    std::string take() && { return std::move(text_); }

private:
    std::size_t limit_;
    std::string text_;
    bool cut_ = false;
};

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a string literal of a well-formed document (quotes included)
// stands for one of the secrets. Only a literal with escapes is decoded.
bool isSecret(std::string_view literal, bool escaped, const std::vector<std::string_view>& secrets) {
    if (!escaped) {
        const std::string_view raw = literal.substr(1, literal.size() - 2);
        for (auto secret : secrets) {
            if (raw == secret) return true;
        }
        return false;
    }
    const auto decoded = platform::json::parseDocument(literal);
    if (!decoded || !decoded->is_string()) return false;
    const std::string_view value = decoded->get_string();
    for (auto secret : secrets) {
        if (value == secret) return true;
    }
    return false;
}

}  // namespace

std::string notJsonNote(std::size_t bodySize) {
    return "[not JSON, " + std::to_string(bodySize) + " bytes, not logged]";
}

std::string truncationNote(std::size_t bodySize) {
    return "...[cut, " + std::to_string(bodySize) + " bytes in all]";
}

std::string redactSecrets(std::string_view body, std::initializer_list<std::string_view> secrets) {
    if (body.empty()) return {};
    if (!platform::json::parseDocument(body)) return notJsonNote(body.size());
    std::vector<std::string_view> present;
    for (auto secret : secrets) {
        if (!secret.empty()) present.push_back(secret);
    }

    // The document is well formed, so every quote outside a string opens
    // one, every backslash inside escapes the next byte, and a literal is a
    // member name exactly when a colon follows it. One pass, which stops
    // once the log's share is full.
    BoundedText out(kLoggedReplyBytes);
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < body.size() && out.size() + (i - copied) < kLoggedReplyBytes) {
        if (body[i] != '"') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        bool escaped = false;
        while (body[end] != '"') {
            if (body[end] == '\\') {
                escaped = true;
                end += 2;
            } else {
                ++end;
            }
        }
        const std::string_view literal = body.substr(i, end + 1 - i);
        std::size_t next = end + 1;
        while (next < body.size() && isJsonWhitespace(body[next])) ++next;
        const bool memberName = next < body.size() && body[next] == ':';
        if (!memberName && !present.empty() && isSecret(literal, escaped, present)) {
            out.append(body.substr(copied, i - copied));
            out.append("\"");
            out.append(kRedacted);
            out.append("\"");
            copied = end + 1;
        }
        i = end + 1;
    }
    out.append(body.substr(copied));
    const bool cut = out.cut();
    std::string logged = std::move(out).take();
    if (cut) logged += truncationNote(body.size());
    return logged;
}

}  // namespace quellar
