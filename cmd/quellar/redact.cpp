#include "cmd/quellar/redact.h"

namespace quellar {

std::string redactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
    std::string out(text);
    for (auto secret : secrets) {
        if (secret.size() < kMinRedactedSecret) continue;
        for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
            out.replace(pos, secret.size(), "[REDACTED]");
            pos += sizeof("[REDACTED]") - 1;
        }
    }
    return out;
}

}  // namespace quellar
