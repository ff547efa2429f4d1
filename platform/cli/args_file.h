#pragma once
// Arguments kept in a file, one per line, for an "@file" argument.

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace platform::cli {

// Reads the file's lines as arguments: lines beginning with "#" are skipped, an
// empty line is an empty argument, and a line ending in "\r\n" loses the "\r".
// The failure text is the parser's own, naming the file and the system's reason.
Result<std::vector<std::string>> readArgsFile(const std::string& path);

}  // namespace platform::cli
