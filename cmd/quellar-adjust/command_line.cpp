/*
 * Turns the process's arguments into either filled options or an exit for the caller to carry out.
 * The flags, the positional and the manual page are registered on a parser first, then the parser
 * runs and writes into a local Options. One rule is checked afterwards, because it spans two
 * inputs: exactly one of --jsonl and an expression must be given. Failures from either stage leave
 * with the same usage status, while a parser exit of status 0 passes through unchanged.
 */
#include "cmd/quellar-adjust/command_line.h"

#include <span>

#include "cmd/quellar/version.h"
#include "platform/cli/parser.h"

namespace quellar::adjust_tool {
namespace {

// "/usr/bin/quellar-adjust" gives "quellar-adjust"; a path without a slash comes back whole, and
// one ending in a slash gives an empty string.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::cli::ManualPage manual() {
    platform::cli::ManualPage page;
    page.summary = "show the PromQL that Prometheus receives behind quellar";
    page.version = std::string("quellar ") + kVersion;
    page.date = kReleaseDate;
    page.description = {
        "quellar-adjust rewrites a PromQL expression the way quellar(1) does for a caller whose project is "
        "given by --restriction: every series selector gets the matcher project_id=\"PROJECT\", and a matcher on "
        "another project can never widen the result. Without --restriction, or with an empty one, the "
        "expression is printed as an administrator asking for all projects would send it.",
        "With an expression argument the rewritten expression is printed on standard output; an expression "
        "that begins with - is given after --. With --jsonl every line of standard input is read as one JSON "
        "string and answered by one line on standard output: {\"ok\":true,\"expr\":...} or "
        "{\"ok\":false,\"error\":...}. Answers are written whenever the input read so far is used up, so the "
        "tool can be driven a line at a time.",
        "Arguments may be kept in a file, one per line, and given as @FILE.",
    };
    // These statuses are written out by hand: the 2 must be changed together with
    // kUsageErrorStatus.
    page.sections = {
        {"Exit status",
         {
             {"0", "on success, after --help, and with --jsonl whatever the lines hold."},
             {"1",
              "when the expression argument does not parse (the parser's error is on standard error), or when "
              "reading standard input or writing standard output fails."},
             {"2", "on an error in the arguments."},
         }},
        {"Examples",
         {
             {"", "quellar-adjust --restriction=p1 'sum(rate(http_requests_total[5m])) by (code)'"},
             {"", "printf '\"up\"\\n' | quellar-adjust --restriction p1 --jsonl"},
         }},
        {"See also", {{"", "quellar(1)"}}},
    };
    return page;
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& argv) {
    Options options;
    // The name follows how the program was invoked, so a renamed binary or a link shows its own
    // name; the fixed name covers an empty argv.
    platform::cli::Parser parser(argv.empty() ? "quellar-adjust" : baseName(argv.front()),
                                 "Shows the PromQL that Prometheus receives behind quellar for a caller.");
    parser.flag("restriction", "Project id of the caller; empty for an administrator asking for all projects.")
        .defaultText("")
        .into(options.restriction);
    parser.flag("jsonl", "Read one JSON string per line of standard input and answer each with one JSON object.")
        .into(options.jsonl);
    // The target is an optional, so an expression that was not given stays distinct from an empty
    // one; the check after parsing relies on this.
    parser.positional("EXPR", "The expression to adjust (after -- if it begins with -).", options.expression);
    parser.manual(manual());

    // subspan(1) on an empty span is undefined behaviour, hence the separate case. The span only
    // views argv and copies no strings.
    const std::span<const std::string> args =
        argv.empty() ? std::span<const std::string>() : std::span<const std::string>(argv).subspan(1);
    if (auto exit = parser.run(args)) {
        // Folds every nonzero parser status into the usage status, since 1 is reserved for an
        // expression that does not parse.
        if (exit->status != 0) exit->status = kUsageErrorStatus;
        return CommandLine{std::nullopt, std::move(*exit)};
    }
    // Equal values mean both or neither were given. `--jsonl up` compares true with true and is
    // told that --jsonl takes no expression; no arguments at all compares false with false and is
    // told that EXPR is required.
    if (options.jsonl == options.expression.has_value()) {
        auto exit = parser.valueError(options.jsonl ? "--jsonl takes no expression argument"
                                                    : "required argument 'EXPR' (or --jsonl) not provided");
        exit.status = kUsageErrorStatus;
        return CommandLine{std::nullopt, std::move(exit)};
    }
    // The parser was given the fields of options as targets, so they are moved out only after its
    // last use.
    return CommandLine{std::move(options), {}};
}

}  // namespace quellar::adjust_tool
