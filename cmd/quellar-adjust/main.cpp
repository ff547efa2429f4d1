// quellar-adjust [--restriction=PROJECT] EXPR
// quellar-adjust [--restriction=PROJECT] --jsonl
//
// Adjusts one expression given as an argument, or one JSON string per line of
// standard input, for the restriction PROJECT (empty or absent: unrestricted).

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/quellar-adjust/command_line.h"
#include "cmd/quellar-adjust/json_lines.h"
#include "cmd/quellar/adjust.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto commandLine = quellar::adjust_tool::readCommandLine(args);
    if (!commandLine.options) {
        std::cout << commandLine.exit.out << std::flush;
        std::cerr << commandLine.exit.err << std::flush;
        return commandLine.exit.status;
    }
    const auto& options = *commandLine.options;

    const quellar::ExpressionAdjuster adjuster;
    if (options.jsonl) return quellar::adjust_tool::answerLines(adjuster, options.restriction, STDIN_FILENO,
                                                                STDOUT_FILENO)
                                  ? 0
                                  : 1;
    auto r = adjuster.Adjust(options.restriction, *options.expression);
    if (!r) {
        std::cerr << r.error() << '\n';
        return 1;
    }
    std::cout << r.value() << '\n';
    return 0;
}
