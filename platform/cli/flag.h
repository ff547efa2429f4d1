#pragma once
// One command-line flag: its name, help text, default and the destination its
// value is stored into.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace platform::cli {

// A destination that reads its own text: Set takes the text and reports
// whether it was accepted, String gives the current text back.
template <class T>
concept SettableValue = requires(T& value, const T& constValue, std::string_view text) {
    { value.Set(text) } -> std::same_as<Status>;
    { constValue.String() } -> std::convertible_to<std::string>;
};

// The parser's own flags; each ends parsing with an output instead of a value.
enum class Builtin { help, helpLong, helpMan, completionBash, completionScriptBash, completionScriptZsh };

class Flag {
public:
    Flag(std::string name, std::string help);

    // The text used when the flag is absent, converted like a given value.
    Flag& defaultText(std::string text);
    // Candidates offered by shell completion for the flag's value.
    Flag& hints(std::vector<std::string> values);
    Flag& hidden();

    // Binds the destination. An integer reads its text as a double and keeps
    // the value with its fraction cut off toward zero.
    Flag& into(std::string& destination);
    Flag& into(std::int64_t& destination);
    // A switch: takes no value and stores true when given.
    Flag& into(bool& destination);
    template <SettableValue T>
    Flag& into(T& destination) {
        kind_ = Kind::custom;
        set_ = [&destination](std::string_view text) { return destination.Set(text); };
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    const std::optional<std::string>& defaultText() const { return default_; }
    const std::vector<std::string>& hints() const { return hints_; }
    bool isHidden() const { return hidden_; }
    bool takesValue() const { return kind_ != Kind::none; }
    const std::optional<Builtin>& builtin() const { return builtin_; }

    // The first column of the flag's row in the usage text, e.g.
    // --listen-address="0.0.0.0:3101", --cache-max-size=1000 or --help.
    std::string synopsis() const;

    // Stores text into the destination; a flag without one accepts anything.
    Status set(std::string_view text) const;

    static Flag makeBuiltin(std::string name, std::string help, Builtin action, bool hidden);

private:
    enum class Kind { none, text, integer, custom };

    std::string name_;
    std::string help_;
    std::optional<std::string> default_;
    std::vector<std::string> hints_;
    bool hidden_ = false;
    std::optional<Builtin> builtin_;
    Kind kind_ = Kind::none;
    std::function<Status(std::string_view)> set_;
};

}  // namespace platform::cli
