#include "cmd/quellar/credential_key.h"

#include <cstdint>

// The one-call SHA-256 functions work on a context on the stack: no
// allocation and no algorithm fetch per key, which the EVP interface costs
// on every request. OpenSSL 3 marks them deprecated, not going away.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace quellar {

CredentialKey credentialKey(std::string_view cookieValue, std::string_view token) {
    std::array<unsigned char, 8> length{};
    auto cookieLength = static_cast<std::uint64_t>(cookieValue.size());
    for (std::size_t i = length.size(); i-- > 0;) {
        length[i] = static_cast<unsigned char>(cookieLength & 0xffU);
        cookieLength >>= 8;
    }

    static_assert(SHA256_DIGEST_LENGTH == credentialKeySize);
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, length.data(), length.size());
    SHA256_Update(&context, cookieValue.data(), cookieValue.size());
    SHA256_Update(&context, token.data(), token.size());
    CredentialKey key;
    SHA256_Final(reinterpret_cast<unsigned char*>(key.bytes_.data()), &context);
    return key;
}

}  // namespace quellar
