#pragma once
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace platform::http {

// Whether the parser refused what the caller sent (answered with 400), as
// opposed to the caller stopping part way (the connection just ends).
inline bool isHttpParseError(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace platform::http
