/*
 * Builds logfmt text by appending to the caller's string, reading keys and values one decoded rune
 * at a time. The field loop writes each key, an equals sign and the value. Keys and values share
 * one test for troublesome runes but react differently: a key loses them, while a value keeps its
 * content and goes into quotes.
 */
#include "platform/logfmt/encode.h"

#include "platform/strconv/hex.h"
#include "platform/strconv/utf8.h"

namespace platform::logfmt {
namespace {

using strconv::decodeRune;
using strconv::replacementChar;

// A backslash is not in this set, so a\b stays bare; it is doubled only when something else forces
// quotes.
bool breaksLine(const strconv::DecodedRune& d) {
    return !d.valid || d.rune <= ' ' || d.rune == '=' || d.rune == '"' || d.rune == replacementChar;
}

// Empty text needs no quotes, so an empty value leaves nothing after the equals sign.
bool needsQuoting(std::string_view text) {
    while (!text.empty()) {
        const auto d = decodeRune(text);
        if (breaksLine(d)) return true;
        text.remove_prefix(d.width);
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto d = decodeRune(text);
        // An undecodable byte and a genuine U+FFFD get the same escape, so a reader of the log
        // cannot tell them apart.
        if (!d.valid || d.rune == replacementChar) {
            out += "\\ufffd";
        } else {
            switch (d.rune) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (d.rune < 0x20) {
                        out += "\\u00";
                        platform::strconv::appendHex(out, d.rune, 2);
                    } else {
                        out.append(text.substr(0, d.width));
                    }
            }
        }
        text.remove_prefix(d.width);
    }
    out.push_back('"');
}

}  // namespace

void appendKey(std::string& out, std::string_view key) {
    while (!key.empty()) {
        const auto d = decodeRune(key);
        if (!breaksLine(d)) out.append(key.substr(0, d.width));
        key.remove_prefix(d.width);
    }
}

void appendValue(std::string& out, const Value& value) {
    const std::string& data = value.data();
    switch (value.kind()) {
        case Value::Kind::absent: out += "null"; return;
        case Value::Kind::text:
            // Quoted so that a text reading null differs from an absent value.
            if (data == "null") {
                out += "\"null\"";
                return;
            }
            break;
        case Value::Kind::bytes: break;
    }
    if (needsQuoting(data)) {
        appendQuoted(out, data);
    } else {
        out += data;
    }
}

void appendFields(std::string& out, std::span<const Field> fields) {
    bool first = true;
    for (const Field& field : fields) {
        // The blank goes before every pair but the first, so no line starts or ends with a
        // separator and an empty span appends nothing.
        if (!first) out.push_back(' ');
        first = false;
        appendKey(out, field.key);
        out.push_back('=');
        appendValue(out, field.value);
    }
}

}  // namespace platform::logfmt
