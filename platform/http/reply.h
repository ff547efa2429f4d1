#pragma once
// Turning what a handler wrote into the bytes of an HTTP reply.

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/response_writer.h"

namespace platform::http {

// The reply to `writer`'s request. Framing is the server's: any
// Content-Length or Transfer-Encoding the handler set is replaced. A reply
// to HEAD carries the Content-Length of the body it would have had, but no body.
boost::beast::http::response<boost::beast::http::string_body> buildResponse(ResponseWriter& writer, unsigned version,
                                                                            bool head, bool keepAlive);

// A complete reply that ends the connection, for requests that cannot be
// read ("400 Bad Request", "431 Request Header Fields Too Large").
std::string errorReply(unsigned status);

}  // namespace platform::http
