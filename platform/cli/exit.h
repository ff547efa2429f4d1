#pragma once
// What the program does instead of going on after reading its command line:
// the texts for standard output and standard error and the exit status.
// The parser only describes it; main writes and exits, so that tests can run
// the parser without ending their own process.

#include <string>

namespace platform::cli {

struct Exit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

}  // namespace platform::cli
