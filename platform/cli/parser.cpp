/*
 * Holds the declared flags and carries a command line through to stored values or to an output
 * with an exit status. Parsing first lets the scanner check the form of all arguments, then looks
 * for built-in flags, and only then converts values, fills in defaults and hands over the
 * positional argument. This order lets help win over a bad value, but not over a malformed
 * argument. Every outcome except success becomes an Exit, which the caller has to act on.
 */
#include "platform/cli/parser.h"

#include <algorithm>
#include <set>

#include "platform/cli/completion.h"
#include "platform/cli/man_page.h"
#include "platform/cli/scanner.h"
#include "platform/cli/usage.h"

namespace platform::cli {
namespace {

constexpr std::string_view completionFlag = "--completion-bash";

}  // namespace

// The built-in flags go in first, so they lead the usage text and are found before a declared flag
// of the same name. Of them only help is listed; the others work but stay hidden.
Parser::Parser(std::string programName, std::string description)
    : programName_(std::move(programName)), description_(std::move(description)) {
    flags_.push_back(Flag::makeBuiltin("help", "Show context-sensitive help (also try --help-long and --help-man).",
                                       Builtin::help, false));
    flags_.push_back(Flag::makeBuiltin("help-long", "Generate long help.", Builtin::helpLong, true));
    flags_.push_back(Flag::makeBuiltin("help-man", "Generate a man page.", Builtin::helpMan, true));
    flags_.push_back(Flag::makeBuiltin("completion-bash", "Output possible completions for the given args.",
                                       Builtin::completionBash, true));
    flags_.push_back(Flag::makeBuiltin("completion-script-bash", "Generate completion script for bash.",
                                       Builtin::completionScriptBash, true));
    flags_.push_back(Flag::makeBuiltin("completion-script-zsh", "Generate completion script for ZSH.",
                                       Builtin::completionScriptZsh, true));
}

Flag& Parser::flag(std::string name, std::string help) { return flags_.emplace_back(std::move(name), std::move(help)); }

Parser& Parser::positional(std::string name, std::string help, std::optional<std::string>& destination) {
    // The destination's address is kept until parse writes through it, so it must live that long.
    // A second call replaces the first declaration.
    positional_ = Positional{std::move(name), std::move(help), &destination};
    return *this;
}

Parser& Parser::manual(ManualPage page) {
    manual_ = std::move(page);
    return *this;
}

ParseOutcome Parser::parse(std::span<const std::string> args) const {
    // Completion is asked for while the command line is still being typed, so
    // the other words are taken as they are, neither checked nor expanded.
    const auto completion = std::find(args.begin(), args.end(), completionFlag);
    if (completion != args.end()) {
        std::vector<std::string> words(args.begin(), completion);
        words.insert(words.end(), completion + 1, args.end());
        return BuiltinRequest{Builtin::completionBash, std::move(words)};
    }

    auto scanned = scanArguments(args, flags_, positional_.has_value());
    if (!scanned) return ParseError{ErrorGroup::form, scanned.error()};
    const std::vector<Occurrence>& occurrences = scanned.value().occurrences;

    for (const Occurrence& occurrence : occurrences) {
        // With several built-in flags the leftmost decides. No destination has been written yet at
        // this point, so asking for help leaves the program's variables untouched.
        if (const auto& action = occurrence.flag->builtin()) return BuiltinRequest{*action, {}};
    }

    // Flags are told apart by address, which works because the occurrences point into flags_
    // itself.
    std::set<const Flag*> given;
    for (const Occurrence& occurrence : occurrences) {
        // insert reports false for a flag seen before. The first value is already stored by then:
        // in "--a=1 --a=2" the destination holds 1 when the error is returned, so destinations
        // count only after success.
        if (!given.insert(occurrence.flag).second) {
            return ParseError{ErrorGroup::value, "flag '" + occurrence.flag->name() + "' cannot be repeated"};
        }
        if (auto status = occurrence.flag->set(occurrence.value); !status) {
            return ParseError{ErrorGroup::value, status.error()};
        }
    }
    for (const Flag& flag : flags_) {
        // The default of a flag that was given is never converted, so a bad default shows up only
        // when the flag is left out.
        if (given.contains(&flag) || !flag.defaultText()) continue;
        if (auto status = flag.set(*flag.defaultText()); !status) return ParseError{ErrorGroup::value, status.error()};
    }
    // Reached only when all values were accepted. An absent argument is written too, resetting the
    // destination to nullopt.
    if (positional_) *positional_->destination = std::move(scanned.value().positional);
    return ParseSuccess{};
}

std::optional<Exit> Parser::run(std::span<const std::string> args) const {
    ParseOutcome outcome = parse(args);
    if (const auto* request = std::get_if<BuiltinRequest>(&outcome)) return exitFor(*request);
    if (const auto* error = std::get_if<ParseError>(&outcome)) return exitFor(*error);
    return std::nullopt;
}

std::string Parser::usage() const { return renderUsage(*this); }

// Without subcommands there is no more to say than the usage does; the long
// form lists the same flags, on standard output where it can be paged.
std::string Parser::longHelp() const { return renderUsage(*this); }

Exit Parser::exitFor(const BuiltinRequest& request) const {
    switch (request.action) {
        // Short help goes to standard error although the status is 0; the long form goes to
        // standard output.
        case Builtin::help: return Exit{0, {}, usage()};
        case Builtin::helpLong: return Exit{0, longHelp(), {}};
        case Builtin::helpMan: return Exit{0, renderManPage(*this), {}};
        case Builtin::completionBash: {
            std::string out;
            // One candidate per line; no candidates give empty output, still with status 0.
            for (const std::string& candidate : completeWords(*this, request.words)) out += candidate + "\n";
            return Exit{0, std::move(out), {}};
        }
        case Builtin::completionScriptBash: return Exit{0, bashCompletionScript(programName_), {}};
        case Builtin::completionScriptZsh: return Exit{0, zshCompletionScript(programName_), {}};
    }
    return Exit{0, {}, {}};
}

Exit Parser::valueError(std::string text) const { return exitFor(ParseError{ErrorGroup::value, std::move(text)}); }

Exit Parser::exitFor(const ParseError& error) const {
    std::string err = "Error parsing commandline arguments: " + error.text + "\n";
    // A form error repeats its text after the program name, while a value error is followed by the
    // full usage text.
    if (error.group == ErrorGroup::form) {
        err += programName_ + ": error: " + error.text + "\n";
    } else {
        err += usage();
    }
    return Exit{1, {}, std::move(err)};
}

}  // namespace platform::cli
