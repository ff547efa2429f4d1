#include "platform/url/param_views.h"

#include "platform/strconv/percent.h"
#include "platform/url/query_string.h"

namespace platform::url {
namespace {

// Walks the bytes a raw form text decodes to; the text is known to decode.
class DecodedBytes {
public:
    explicit DecodedBytes(std::string_view raw) : raw_(raw) {}

    bool done() const { return at_ >= raw_.size(); }
    unsigned char next() {
        const char c = raw_[at_];
        if (c == '%') {
            const int byte = platform::strconv::percentEscapeValue(raw_, at_);
            at_ += 3;
            return static_cast<unsigned char>(byte);
        }
        ++at_;
        return c == '+' ? ' ' : static_cast<unsigned char>(c);
    }

private:
    std::string_view raw_;
    std::size_t at_ = 0;
};

}  // namespace

std::string formDecoded(std::string_view raw) {
    std::string out;
    if (!platform::strconv::appendPercentDecoded(out, raw, platform::strconv::Plus::blank)) out.clear();
    return out;
}

int compareFormDecoded(std::string_view a, std::string_view b) {
    DecodedBytes x(a);
    DecodedBytes y(b);
    while (!x.done() && !y.done()) {
        const unsigned char cx = x.next();
        const unsigned char cy = y.next();
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (x.done() && y.done()) return 0;
    return x.done() ? -1 : 1;
}

bool formDecodesTo(std::string_view raw, std::string_view text) {
    // Cheap refusal first: a text decodes to at most its own length.
    if (raw.size() < text.size()) return false;
    if (raw.find_first_of("%+") == std::string_view::npos) return raw == text;
    DecodedBytes bytes(raw);
    for (char c : text) {
        if (bytes.done() || bytes.next() != static_cast<unsigned char>(c)) return false;
    }
    return bytes.done();
}

std::size_t reencodedLength(std::string_view raw) {
    std::size_t length = 0;
    for (DecodedBytes bytes(raw); !bytes.done();) length += encodedByteLength(bytes.next());
    return length;
}

void appendReencoded(std::string& out, std::string_view raw) {
    for (DecodedBytes bytes(raw); !bytes.done();) appendEncodedByte(out, bytes.next());
}

std::optional<std::string_view> firstRawValue(const std::vector<RawParam>& params, std::string_view key) {
    for (const auto& param : params) {
        if (formDecodesTo(param.key, key)) return param.value;
    }
    return std::nullopt;
}

ParamsParsed parseParamViews(std::string_view raw, const ParamBounds& bounds, ParamTally& tally,
                             std::vector<RawParam>& out) {
    // One pass over each segment finds where it ends, its first "=", and
    // whether and to how many bytes its key and value decode: the text of a
    // request is walked once, byte by byte, not searched for each in turn.
    // An escape's digits are never "&", ";" or "=", so an escape checked
    // against the whole text is one checked within its key or value.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t eq = none;
        std::size_t decodedBytes = 0;
        bool decodes = true;
        std::size_t at = start;
        for (; at < raw.size(); ++at) {
            const char c = raw[at];
            if (c == '&' || c == ';') break;
            if (c == '=' && eq == none) {
                eq = at;
                continue;
            }
            if (c == '%') {
                if (platform::strconv::percentEscapeValue(raw, at) < 0) {
                    decodes = false;
                } else {
                    at += 2;
                }
            }
            ++decodedBytes;
        }
        const std::size_t begin = start;
        start = at + 1;
        if (at == begin) continue;  // an empty segment
        if (++tally.params > bounds.maxParams) return ParamsParsed::tooMany;
        if (!decodes) continue;
        tally.decodedBytes += decodedBytes;
        if (tally.decodedBytes > bounds.maxDecodedBytes) return ParamsParsed::tooLarge;
        if (eq == none) {
            out.push_back(RawParam{raw.substr(begin, at - begin), std::string_view{}});
        } else {
            out.push_back(RawParam{raw.substr(begin, eq - begin), raw.substr(eq + 1, at - eq - 1)});
        }
    }
    return ParamsParsed::ok;
}

}  // namespace platform::url
