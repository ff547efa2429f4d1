#pragma once
// Reading a peer's reply body as a JSON document. The body either is one
// well-formed JSON text or counts as nothing: callers turn "nothing" into an
// empty record, never into an error the peer could steer.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace platform::json {

// Nesting deeper than this is refused: the documents we read are a few
// levels deep, and the bound keeps the cost of building and destroying the
// tree flat whatever a peer sends.
inline constexpr std::size_t maxDepth = 256;

// The value of `body` when it is exactly one JSON text (surrounding
// whitespace allowed, strict RFC 8259: no comments, no trailing commas,
// UTF-8 only); nothing otherwise. Never throws for any input.
std::optional<boost::json::value> parseDocument(std::string_view body);

}  // namespace platform::json
