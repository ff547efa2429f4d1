#pragma once
// The first pass over the arguments: reads them left to right into the flags
// they name and the values they carry, expanding "@file" arguments. Only errors
// in the form of the arguments arise here; values are not converted yet, so
// that help can still be given when a value is bad.

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/cli/flag.h"

namespace platform::cli {

struct Occurrence {
    const Flag* flag;
    std::string value;  // empty for flags that take no value
};

struct Scanned {
    std::vector<Occurrence> occurrences;
    std::optional<std::string> positional;
};

// With acceptsPositional one positional argument is taken; any other is an error.
Result<Scanned> scanArguments(std::span<const std::string> args, const std::deque<Flag>& flags,
                              bool acceptsPositional);

}  // namespace platform::cli
