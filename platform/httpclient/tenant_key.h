#pragma once
// Whose exchanges a pooled connection may carry: a digest of the request's
// tenant (a restriction, or a credential key for validations). A
// connection goes back only to its own tenant's idle set, so a stray reply
// can at worst reach another exchange of the same tenant. The pool keeps
// the digest, never the tenant itself: a credential key is as good as the
// credentials for the identity cache, and idle connections live for a while.

#include <array>
#include <string_view>

namespace platform::httpclient {

using TenantKey = std::array<unsigned char, 32>;

// SHA-256 of `tenant`.
TenantKey tenantKey(std::string_view tenant);

}  // namespace platform::httpclient
