#pragma once
// quellar-adjust's command line, read by the same parser as quellar's: the
// same flag forms, "@file" arguments, --help and the generated manual page.

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/exit.h"

namespace quellar::adjust_tool {

struct Options {
    std::string restriction;  // empty: unrestricted
    bool jsonl = false;
    std::optional<std::string> expression;
};

struct CommandLine {
    std::optional<Options> options;  // absent: end with exit instead
    platform::cli::Exit exit;
};

// Usage errors end with status 2, so that 1 keeps meaning "the expression does
// not parse".
inline constexpr int kUsageErrorStatus = 2;

// argv is the process's argument list, the program's name first.
CommandLine readCommandLine(const std::vector<std::string>& argv);

}  // namespace quellar::adjust_tool
