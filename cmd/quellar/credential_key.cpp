#include "cmd/quellar/credential_key.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include <openssl/evp.h>

namespace quellar {
namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string credentialKey(std::string_view cookieValue, std::string_view token) {
    std::array<unsigned char, 8> length{};
    auto cookieLength = static_cast<std::uint64_t>(cookieValue.size());
    for (std::size_t i = length.size(); i-- > 0;) {
        length[i] = static_cast<unsigned char>(cookieLength & 0xffU);
        cookieLength >>= 8;
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    std::string key(credentialKeySize, '\0');
    unsigned int written = 0;
    const bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), length.data(), length.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), cookieValue.data(), cookieValue.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), token.data(), token.size()) == 1 &&
                    EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(key.data()), &written) == 1 &&
                    written == credentialKeySize;
    // A key that is not the digest would merge callers' identities; there is
    // no safe value to return instead.
    if (!ok) throw std::bad_alloc();
    return key;
}

}  // namespace quellar
