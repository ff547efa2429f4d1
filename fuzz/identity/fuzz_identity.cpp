// Fuzzes the reading of identity documents and the redaction of secrets from
// what is logged. The input is a token, a cookie value and a document, split
// at the first two NUL bytes; in the document "$T" and "$C" stand for the
// token and the cookie, so the fuzzer can place them anywhere. Properties,
// beyond no crash, leak or undefined behaviour:
//  - reading never fails, and the two access questions can be asked of any
//    record;
//  - redaction leaves no token or cookie of kMinRedactedSubstring bytes or
//    more in the output, but where the text beside a "[REDACTED]" marker
//    together with the marker spells it again (the secret's bytes are not
//    what is left there); with no secret given the text is unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/quellar/identity.h"
#include "cmd/quellar/redact.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  got:   %.*s\n", what, static_cast<int>(input.size()), input.data(),
                 static_cast<int>(got.size()), got.data());
    std::abort();
}

std::string substitute(std::string_view text, std::string_view token, std::string_view cookie) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'T' || text[i + 1] == 'C')) {
            out += text[i + 1] == 'T' ? token : cookie;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether secret occurs in text other than across a redaction marker.
bool leftIn(std::string_view text, std::string_view secret) {
    constexpr std::string_view kMarker = "[REDACTED]";
    for (auto pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1)) {
        bool acrossMarker = false;
        const std::size_t from = pos >= kMarker.size() ? pos - kMarker.size() + 1 : 0;
        for (auto m = text.find(kMarker, from); m != std::string_view::npos && m < pos + secret.size();
             m = text.find(kMarker, m + 1))
            acrossMarker = true;
        if (!acrossMarker) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t a = in.find('\0');
    if (a == std::string_view::npos) return 0;
    const std::size_t b = in.find('\0', a + 1);
    if (b == std::string_view::npos) return 0;
    const std::string_view token = in.substr(0, a);
    const std::string_view cookie = in.substr(a + 1, b - a - 1);
    const std::string document = substitute(in.substr(b + 1), token, cookie);

    const quellar::ValidatedToken validated = quellar::readValidatedToken(document);
    (void)validated.Token.GetProjectId();
    (void)validated.Token.IsAdmin();
    const quellar::Session session = quellar::readSession(document);
    (void)session.GetProjectId();
    (void)session.IsAdmin();

    const std::string redacted = quellar::redactSecrets(document, {token, cookie});
    for (std::string_view secret : {token, cookie}) {
        if (secret.size() >= quellar::kMinRedactedSubstring && leftIn(redacted, secret))
            fail("a secret is left in the redacted text", document, redacted);
    }
    if (token.empty() && cookie.empty() && redacted != document)
        fail("a text was changed with no secret given", document, redacted);
    return 0;
}
