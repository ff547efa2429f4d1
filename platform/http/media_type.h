#pragma once
// Parsing of header values shaped like a media type with parameters, as in
// Content-Type ("multipart/form-data; boundary=x") and Content-Disposition
// ("form-data; name=\"a\"; filename=\"b\"").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

struct MediaType {
    std::string value;  // lower-cased, without parameters: "multipart/form-data", "form-data"
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, values unquoted

    // The value of the first parameter of that name (ASCII case-insensitive).
    std::optional<std::string_view> param(std::string_view name) const;
};

// nullopt when the value or one of its parameters is malformed; a value with
// a '/' must have a token on both sides of it.
std::optional<MediaType> parseMediaType(std::string_view text);

}  // namespace platform::http
