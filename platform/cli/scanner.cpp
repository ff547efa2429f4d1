/*
 * Turns raw arguments into flag occurrences and at most one positional argument, stopping at the
 * first malformed one. A reader supplies the arguments and splices in file lines, so the main loop
 * treats both alike. Flags that need a value draw it from the same reader, which means the value
 * may come from a file as well. After "--", flag recognition and file expansion are switched off
 * together.
 */
#include "platform/cli/scanner.h"

#include <optional>
#include <string_view>

#include "platform/cli/args_file.h"
#include "platform/strconv/utf8.h"

namespace platform::cli {
namespace {

// Hands out arguments one at a time, replacing an "@file" argument by the
// file's lines. Lines read from a file are taken literally, so a file naming
// itself cannot send the reader round in circles.
class ArgumentReader {
public:
    explicit ArgumentReader(std::span<const std::string> args) : args_(args) {}

    // nullopt at the end; a failure when an "@" argument cannot be expanded.
    std::optional<Result<std::string>> next() {
        // Queued file lines go out before the next command-line argument, which keeps the order as
        // if they had been typed in place of "@file". The loop goes round again after reading a
        // file, so an empty file simply yields the argument behind it.
        for (;;) {
            if (!fromFile_.empty()) {
                std::string arg = std::move(fromFile_.front());
                fromFile_.pop_front();
                return Result<std::string>(std::move(arg));
            }
            if (index_ == args_.size()) return std::nullopt;
            const std::string& arg = args_[index_++];
            if (!expand_ || arg.empty() || arg.front() != '@') return Result<std::string>(arg);
            if (arg.size() == 1) return Result<std::string>(Failure{"expected @ file to expand arguments from"});
            auto lines = readArgsFile(arg.substr(1));
            if (!lines) return Result<std::string>(lines.failure());
            fromFile_.insert(fromFile_.end(), lines.value().begin(), lines.value().end());
        }
    }

    // After "--" every argument is positional and taken as written.
    void stopExpanding() { expand_ = false; }

private:
    std::span<const std::string> args_;
    std::size_t index_ = 0;
    std::deque<std::string> fromFile_;
    bool expand_ = true;
};

const Flag* findFlag(const std::deque<Flag>& flags, std::string_view name) {
    for (const Flag& flag : flags) {
        if (flag.name() == name) return &flag;
    }
    return nullptr;
}

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading too far.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Failure expectedArgument(const Flag& flag) { return Failure{"expected argument for flag '--" + flag.name() + "'"}; }

}  // namespace

Result<Scanned> scanArguments(std::span<const std::string> args, const std::deque<Flag>& flags,
                              bool acceptsPositional) {
    Scanned scanned;
    std::vector<Occurrence>& found = scanned.occurrences;
    // The one positional argument, if taken; any further one is unexpected.
    auto takePositional = [&](std::string_view arg) -> Status {
        if (!acceptsPositional || scanned.positional) return Failure{"unexpected " + std::string(arg)};
        scanned.positional = std::string(arg);
        return okStatus();
    };
    ArgumentReader reader(args);
    bool flagsEnded = false;
    while (auto next = reader.next()) {
        // Two layers to unwrap: an empty optional ends the loop, while a failure inside it ends
        // the scan.
        if (!*next) return next->failure();
        const std::string_view arg = next->value();
        if (flagsEnded) {
            if (auto taken = takePositional(arg); !taken) return taken.failure();
            continue;
        }
        if (arg == "--") {
            flagsEnded = true;
            reader.stopExpanding();
            continue;
        }
        if (startsWith(arg, "--")) {
            const std::string_view body = arg.substr(2);
            // Only the first "=" separates: "--name=a=b" gives the name "name" and the value
            // "a=b". "--name=" carries an empty value, which differs from having no "=" at all.
            const auto equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            const Flag* flag = findFlag(flags, name);
            if (flag == nullptr) return Failure{"unknown long flag '--" + std::string(name) + "'"};
            if (!flag->takesValue()) {
                // A switch cannot be given a value, not even an empty one.
                if (equals != std::string_view::npos) return Failure{"unexpected " + std::string(body.substr(equals + 1))};
                found.push_back({flag, {}});
                continue;
            }
            if (equals != std::string_view::npos) {
                found.push_back({flag, std::string(body.substr(equals + 1))});
                continue;
            }
            // The value is the next argument from the reader, after expansion: with "--name @file"
            // the first line of the file becomes the value and the remaining lines are scanned as
            // further arguments.
            auto value = reader.next();
            if (!value) return expectedArgument(*flag);
            if (!*value) return value->failure();
            // A leading "-" is taken as a forgotten value, so "--count -5" fails while
            // "--count=-5" passes -5 on. This also stops "--" from being swallowed as a value.
            if (startsWith(value->value(), "-")) return expectedArgument(*flag);
            found.push_back({flag, std::move(*value).value()});
            continue;
        }
        // A lone "-" is let through as a positional argument. Otherwise the message names the
        // whole first character, which may take several bytes in UTF-8.
        if (arg.size() > 1 && arg.front() == '-') {
            const auto first = strconv::decodeRune(arg.substr(1));
            return Failure{"unknown short flag '-" + std::string(arg.substr(1, first.width)) + "'"};
        }
        if (auto taken = takePositional(arg); !taken) return taken.failure();
    }
    return scanned;
}

}  // namespace platform::cli
