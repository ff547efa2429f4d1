/*
 * Redacts in two ways that complement each other. Text that parses as JSON is walked string by
 * string and written anew only if something was replaced; raw substrings are then searched in the
 * result. Text that does not parse, or in which no string matched, gets the raw search on its
 * original bytes, so its spacing and escapes survive.
 */
#include "cmd/quellar/redact.h"

#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/json/parse.h"

namespace quellar {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The 3-byte secret "abc" matches the string "abc" but not "abcd"; one of 8 bytes or more also
// matches inside a longer string.
bool holdsSecret(std::string_view s, const std::vector<std::string_view>& secrets) {
    for (auto secret : secrets) {
        if (s == secret) return true;
        if (secret.size() >= kMinRedactedSubstring && s.find(secret) != std::string_view::npos) return true;
    }
    return false;
}

// Depth is bounded by the parser's own nesting limit.
bool redactValue(boost::json::value& v, const std::vector<std::string_view>& secrets) {
    bool changed = false;
    if (auto* s = v.if_string()) {
        if (holdsSecret(*s, secrets)) {
            *s = kRedacted;
            changed = true;
        }
    } else if (auto* a = v.if_array()) {
        // With |= the call runs even when changed is already true; a short-circuiting || would
        // leave later elements unredacted.
        for (auto& element : *a) changed |= redactValue(element, secrets);
    } else if (auto* o = v.if_object()) {
        // A member's name cannot be changed in place, so the members move into a new object.
        boost::json::object rebuilt;
        for (auto& member : *o) {
            // The value is redacted first because either branch below moves it away.
            changed |= redactValue(member.value(), secrets);
            if (holdsSecret(member.key(), secrets)) {
                rebuilt[kRedacted] = std::move(member.value());
                changed = true;
            } else {
                rebuilt[member.key()] = std::move(member.value());
            }
        }
        *o = std::move(rebuilt);
    }
    return changed;
}

std::string redactSubstrings(std::string_view text, const std::vector<std::string_view>& secrets) {
    std::string out(text);
    for (auto secret : secrets) {
        if (secret.size() < kMinRedactedSubstring) continue;
        // The search resumes after the marker: for the secret "REDACTED", resuming at pos would
        // find it inside the marker again and never end.
        for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kRedacted.size())) {
            out.replace(pos, secret.size(), kRedacted);
        }
    }
    return out;
}

}  // namespace

std::string redactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
    std::vector<std::string_view> present;
    for (auto secret : secrets) {
        // An empty secret would equal every empty JSON string and redact it.
        if (!secret.empty()) present.push_back(secret);
    }
    if (present.empty()) return std::string(text);
    if (auto document = platform::json::parseDocument(text)) {
        // A secret written in its escaped form (one holding a quote or a
        // backslash) matches no unescaped string, yet the rewritten document
        // spells it escaped again: its raw substrings go as well.
        if (redactValue(*document, present)) return redactSubstrings(boost::json::serialize(*document), present);
    }
    // This also covers what the walk skips, such as a secret of digits standing as a JSON number.
    return redactSubstrings(text, present);
}

}  // namespace quellar
