#pragma once
// Whether a request's header frames it unambiguously. A request whose
// framing two parsers could read differently (a front proxy and this
// server) must end its connection: what follows it could otherwise be read
// as a request of someone else's making.

#include "platform/http/request.h"

namespace platform::http {

// False when the header has more than one Host field, or a
// Transfer-Encoding whose final coding (across all its fields) is not
// "chunked": such a body has no length that a reader can know.
bool framingSound(const Request& request);

}  // namespace platform::http
