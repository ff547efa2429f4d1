#pragma once
// A connection keeps the capacity of its last request's and reply's strings
// for the next one, up to a bound; both count that kept capacity the same way.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

using Field = std::pair<std::string, std::string>;

// The bytes a list of header fields holds: its slots and their strings' capacity.
inline std::size_t capacityHeld(const std::vector<Field>& fields) {
    std::size_t held = fields.capacity() * sizeof(Field);
    for (const auto& [name, value] : fields) held += name.capacity() + value.capacity();
    return held;
}

}  // namespace platform::http
