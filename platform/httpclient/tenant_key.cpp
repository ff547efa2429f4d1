#include "platform/httpclient/tenant_key.h"

// The one-call SHA-256 functions work on a context on the stack: no
// allocation and no algorithm fetch per request, which the EVP interface
// costs. OpenSSL 3 marks them deprecated, not going away.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace platform::httpclient {

TenantKey tenantKey(std::string_view tenant) {
    static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<TenantKey>);
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, tenant.data(), tenant.size());
    TenantKey key;
    SHA256_Final(key.data(), &context);
    return key;
}

}  // namespace platform::httpclient
