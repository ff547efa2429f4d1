#pragma once
// Turning what a handler wrote into the bytes of an HTTP reply.

#include <string>

#include "platform/http/response_writer.h"

namespace platform::http {

// Replaces `out` with the status line and header of the reply to
// `writer`'s request; the body, when the reply has one, follows it
// unchanged (replyCarriesBody). Framing is the server's: any Content-Length,
// Transfer-Encoding or Connection the handler set is replaced. A reply to
// HEAD carries the Content-Length of the body it would have had, but no
// body. Answers whether the connection stays open: not when `keepAlive` is
// false, nor when the handler asked to close it.
bool serialiseReplyHead(const ResponseWriter& writer, unsigned version, bool keepAlive, std::string& out);

// Whether the bytes of writer.body() follow the head.
bool replyCarriesBody(const ResponseWriter& writer, bool head);

// A complete reply that ends the connection, for requests that cannot be
// read ("400 Bad Request", "431 Request Header Fields Too Large").
std::string errorReply(unsigned status);

}  // namespace platform::http
