#pragma once
// The time of a record: RFC 3339 in UTC with the fraction of the second
// trimmed of trailing zeros, e.g. 2021-03-04T05:06:07.5Z.

#include <chrono>
#include <string>

namespace platform::logfmt {

std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace platform::logfmt
