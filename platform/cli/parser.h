#pragma once
// The command-line parser: long flags with defaults, "@file" arguments, built-in
// help, manual page and shell completion. Parsing never writes or exits; it
// says what the program should do instead of going on.

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/cli/exit.h"
#include "platform/cli/flag.h"

namespace platform::cli {

// Errors in the form of the arguments stop the parse at once; errors in values
// are found only after help has had its chance.
enum class ErrorGroup { form, value };

struct ParseError {
    ErrorGroup group;
    std::string text;
};

struct ParseSuccess {};

// A built-in flag was given; the flag and, for completion, the words to complete.
struct BuiltinRequest {
    Builtin action;
    std::vector<std::string> words;
};

using ParseOutcome = std::variant<ParseSuccess, BuiltinRequest, ParseError>;

class Parser {
public:
    Parser(std::string programName, std::string description);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Declares a flag; the reference stays valid for the parser's lifetime.
    Flag& flag(std::string name, std::string help);

    // Reads args (without the program name), storing values into the
    // destinations. Flags absent from args get their default text.
    ParseOutcome parse(std::span<const std::string> args) const;

    // Parses and turns anything but success into what the program must do:
    // nullopt means go on.
    std::optional<Exit> run(std::span<const std::string> args) const;

    const std::string& programName() const { return programName_; }
    const std::string& description() const { return description_; }
    const std::deque<Flag>& flags() const { return flags_; }

    std::string usage() const;
    std::string longHelp() const;

private:
    Exit exitFor(const BuiltinRequest& request) const;
    Exit exitFor(const ParseError& error) const;

    std::string programName_;
    std::string description_;
    std::deque<Flag> flags_;  // a deque keeps references to declared flags valid
};

}  // namespace platform::cli
