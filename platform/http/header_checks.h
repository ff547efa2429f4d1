#pragma once
// The checks a request's header passes before any handler sees it, and what
// each failure is answered with. Its bytes, fields and time are bounded as
// it is read (header_reader.h); what it says is checked here.

#include "platform/http/header_reader.h"
#include "platform/http/request.h"

namespace platform::http {

// What a header that could not be read whole is answered with: 400, 431 or
// 408; 0 for nothing at all (the caller went away or never began).
unsigned rejection(HeaderOutcome outcome);

// Whether the request whose header `request` holds (HTTP version
// `version`: 10 or 11) is one this server can answer: a sound target, a
// Host in HTTP/1.1, sound framing, and "*" only for OPTIONS. Sets
// request.path and request.rawQuery when it is.
bool servable(Request& request, unsigned version);

// Whether a request's header frames it unambiguously. A request whose
// framing two parsers could read differently (a front proxy and this
// server) must end its connection: what follows it could otherwise be read
// as a request of someone else's making. False when the header has more
// than one Host field, or a Transfer-Encoding whose final coding (across
// all its fields) is not "chunked": such a body has no length that a
// reader can know.
bool framingSound(const Request& request);

}  // namespace platform::http
