// Fuzzes the reading of identity documents and the redaction of secrets from
// what is logged. The input is a token, a cookie value and a document, split
// at the first two NUL bytes; in the document "$T" and "$C" stand for the
// token and the cookie, so the fuzzer can place them anywhere. Properties,
// beyond no crash, leak or undefined behaviour:
//  - reading never fails, and the two access questions can be asked of any
//    record;
//  - what is logged is bounded: kLoggedReplyBytes and a note at most;
//  - a body that is not JSON is logged as its length only;
//  - a JSON body logged whole is still JSON of the same shape: the same
//    members under the same names, each string value unchanged, or
//    "[REDACTED]" exactly where it equalled a secret; with no secret given
//    the text is unchanged byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "cmd/quellar/identity.h"
#include "cmd/quellar/redact.h"
#include "platform/json/parse.h"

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

bool isSecret(std::string_view value, std::string_view token, std::string_view cookie) {
    return (!token.empty() && value == token) || (!cookie.empty() && value == cookie);
}

// Whether `after` is `before` with exactly the secret string values masked.
bool sameShape(const boost::json::value& before, const boost::json::value& after, std::string_view token,
               std::string_view cookie) {
    if (before.kind() != after.kind()) return false;
    if (const auto* s = before.if_string()) {
        const std::string_view logged = after.get_string();
        return isSecret(*s, token, cookie) ? logged == quellar::kRedacted : logged == std::string_view(*s);
    }
    if (const auto* a = before.if_array()) {
        const auto& b = after.get_array();
        if (a->size() != b.size()) return false;
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (!sameShape((*a)[i], b[i], token, cookie)) return false;
        }
        return true;
    }
    if (const auto* o = before.if_object()) {
        const auto& b = after.get_object();
        if (o->size() != b.size()) return false;
        auto it = b.begin();
        for (const auto& member : *o) {
            if (member.key() != it->key() || !sameShape(member.value(), it->value(), token, cookie)) return false;
            ++it;
        }
        return true;
    }
    return before == after;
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
    if (redacted.size() > quellar::kLoggedReplyBytes + quellar::truncationNote(document.size()).size())
        fail("more than the bound is logged", document, redacted);
    const auto parsed = platform::json::parseDocument(document);
    if (!parsed) {
        if (!document.empty() && redacted != quellar::notJsonNote(document.size()))
            fail("a body that is not JSON is logged", document, redacted);
        return 0;
    }
    if (redacted.size() > quellar::kLoggedReplyBytes) return 0;  // cut: a prefix, no document
    const auto logged = platform::json::parseDocument(redacted);
    if (!logged || !sameShape(*parsed, *logged, token, cookie))
        fail("the logged document differs from the reply beyond its secrets", document, redacted);
    if (token.empty() && cookie.empty() && redacted != document)
        fail("a text was changed with no secret given", document, redacted);
    return 0;
}
