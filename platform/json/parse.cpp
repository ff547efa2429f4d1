/*
 * Runs Boost.JSON under a depth limit and reduces every parse error to an empty result.
 */
#include "platform/json/parse.h"

#include <boost/json/parse.hpp>

namespace platform::json {

std::optional<boost::json::value> parseDocument(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    // Passing an error code selects the overload that reports malformed text through it instead of
    // throwing.
    boost::json::error_code ec;
    boost::json::value value = boost::json::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace platform::json
