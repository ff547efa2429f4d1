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
#include "platform/cli/manual.h"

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

// An optional positional argument, stored as given (never "@"-expanded after "--").
struct Positional {
    std::string name;
    std::string help;
    std::optional<std::string>* destination;
};

class Parser {
public:
    Parser(std::string programName, std::string description);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Declares a flag; the reference stays valid for the parser's lifetime.
    Flag& flag(std::string name, std::string help);

    // Declares the one optional positional argument; without it every
    // positional argument is an error.
    Parser& positional(std::string name, std::string help, std::optional<std::string>& destination);

    // What the manual page says beyond the flags.
    Parser& manual(ManualPage page);

    // Reads args (without the program name), storing values into the
    // destinations. Flags absent from args get their default text.
    ParseOutcome parse(std::span<const std::string> args) const;

    // Parses and turns anything but success into what the program must do:
    // nullopt means go on.
    std::optional<Exit> run(std::span<const std::string> args) const;

    const std::string& programName() const { return programName_; }
    const std::string& description() const { return description_; }
    const std::deque<Flag>& flags() const { return flags_; }
    const std::optional<Positional>& positional() const { return positional_; }
    const ManualPage& manual() const { return manual_; }

    // What to do for an error the program itself finds in the values once
    // parsing has succeeded: the same texts and status as a parse error.
    Exit valueError(std::string text) const;

    std::string usage() const;
    std::string longHelp() const;

private:
    Exit exitFor(const BuiltinRequest& request) const;
    Exit exitFor(const ParseError& error) const;

    std::string programName_;
    std::string description_;
    std::deque<Flag> flags_;  // a deque keeps references to declared flags valid
    std::optional<Positional> positional_;
    ManualPage manual_;
};

}  // namespace platform::cli
