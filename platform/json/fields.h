#pragma once
// Matching the members of a JSON object to the fields of a record. A record
// is described by the member names of its fields; a member fills the field
// whose name it equals exactly, else the first field whose name it equals
// when ASCII letter case is ignored (bytes outside A-Z/a-z compare as they
// are). Members that match no field are ignored.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

namespace platform::json {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// Index into `fieldNames` of the field that a member called `memberName`
// fills, or nothing.
std::optional<std::size_t> matchField(std::span<const std::string_view> fieldNames,
                                      std::string_view memberName) noexcept;

// Calls `apply(fieldIndex, value)` for every member of `object` that matches
// a field, in the object's order, so a later member for the same field
// overwrites what an earlier one set. (An exactly repeated name reaches us
// once: the parser keeps its last value.)
template <class Apply>
void forEachField(const boost::json::object& object, std::span<const std::string_view> fieldNames,
                  Apply&& apply) {
    for (const auto& member : object) {
        if (auto field = matchField(fieldNames, member.key())) apply(*field, member.value());
    }
}

}  // namespace platform::json
