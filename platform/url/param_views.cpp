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

std::optional<std::size_t> formDecodedLength(std::string_view raw) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < raw.size(); ++i, ++length) {
        if (raw[i] != '%') continue;
        if (platform::strconv::percentEscapeValue(raw, i) < 0) return std::nullopt;
        i += 2;
    }
    return length;
}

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
    while (!raw.empty()) {
        const auto end = raw.find_first_of("&;");
        const std::string_view segment = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
        if (segment.empty()) continue;
        if (++tally.params > bounds.maxParams) return ParamsParsed::tooMany;

        const auto eq = segment.find('=');
        const std::string_view key = segment.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
        const auto keyLength = formDecodedLength(key);
        const auto valueLength = formDecodedLength(value);
        if (!keyLength || !valueLength) continue;
        tally.decodedBytes += *keyLength + *valueLength;
        if (tally.decodedBytes > bounds.maxDecodedBytes) return ParamsParsed::tooLarge;
        out.push_back(RawParam{key, value});
    }
    return ParamsParsed::ok;
}

}  // namespace platform::url
