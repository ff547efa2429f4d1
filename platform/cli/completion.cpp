/*
 * Computes completion candidates from the parser's flags and writes the bash and zsh scripts that
 * ask for them. Both scripts run the program with --completion-bash and the words after its name,
 * up to the one being typed, and read one candidate per line. completeWords first checks whether a
 * flag's value is being typed and offers flag names only when it is not.
 */
#include "platform/cli/completion.h"

#include <set>
#include <string_view>

#include "platform/cli/parser.h"

namespace platform::cli {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Null also for a known flag that takes no value, so the word after it is not completed as its
// value.
const Flag* valueFlagNamed(const Parser& parser, std::string_view word) {
    if (!startsWith(word, "--")) return nullptr;
    const std::string_view name = word.substr(2);
    for (const Flag& flag : parser.flags()) {
        if (flag.name() == name && flag.takesValue()) return &flag;
    }
    return nullptr;
}

std::vector<std::string> matchingHints(const Flag& flag, std::string_view prefix, std::string_view lead = {}) {
    std::vector<std::string> out;
    for (const std::string& hint : flag.hints()) {
        // The lead takes no part in the match: prefix "au" with lead "--color=" turns the hint
        // "auto" into "--color=auto".
        if (startsWith(hint, prefix)) out.push_back(std::string(lead) + hint);
    }
    return out;
}

// A function name for the shell: letters, digits and underscores only.
std::string identifier(const std::string& programName) {
    // The leading underscore keeps a name that starts with a digit usable; my-app becomes
    // _my_app_complete.
    std::string out = "_";
    for (char c : programName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += plain ? c : '_';
    }
    return out + "_complete";
}

// A word for the shell, in single quotes.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Single quotes allow no escapes inside, so this closes them, adds an escaped quote
            // and opens them again.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::vector<std::string> completeWords(const Parser& parser, std::span<const std::string> words) {
    std::vector<std::string_view> before(words.begin(), words.end());
    std::string_view current;
    if (!before.empty()) {
        current = before.back();
        before.pop_back();
    }
    // Bash by default splits words at "=", so "--color=" arrives as "--color" and "=". Moving the
    // sign back leaves an empty value, which every hint matches.
    if (current == "=") {
        before.push_back(current);
        current = {};
    }

    // A value is being typed for the flag before it.
    if (!before.empty()) {
        std::string_view previous = before.back();
        if (previous == "=" && before.size() >= 2) previous = before[before.size() - 2];
        if (const Flag* flag = valueFlagNamed(parser, previous)) return matchingHints(*flag, current);
    }
    // The word came unsplit, so the candidates must repeat its "--color=" part to replace it
    // whole.
    if (const auto equals = current.find('='); equals != std::string_view::npos) {
        const Flag* flag = valueFlagNamed(parser, current.substr(0, equals));
        if (flag == nullptr) return {};
        return matchingHints(*flag, current.substr(equals + 1), current.substr(0, equals + 1));
    }
    if (!current.empty() && current.front() != '-') return {};

    // A flag may be given once, so those already on the line are not offered again.
    std::set<std::string_view> used;
    for (std::string_view word : before) {
        // In "--color=auto" the sign is at 7, so 5 characters are taken: color. Without a sign the
        // count is huge and substr stops at the word's end.
        if (startsWith(word, "--")) used.insert(word.substr(2, word.find('=') - 2));
    }
    std::vector<std::string> out;
    for (const Flag& flag : parser.flags()) {
        if (flag.isHidden() || used.contains(flag.name())) continue;
        std::string word = "--" + flag.name();
        if (startsWith(word, current)) out.push_back(std::move(word));
    }
    return out;
}

std::string bashCompletionScript(const std::string& programName) {
    const std::string function = identifier(programName);
    // The slice takes COMP_CWORD words from word 1, so a value of 2 passes words 1 and 2. The -n
    // test is needed because mapfile would turn empty output into one empty candidate. With no
    // candidates, "-o default" falls back to readline's own completion.
    return "# bash completion for " + programName + "\n"
           "# Load it with: source <(" + programName + " --completion-script-bash)\n" +
           function + "() {\n"
           "    local candidates\n"
           "    candidates=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\n"
           "    COMPREPLY=()\n"
           "    [[ -n $candidates ]] && mapfile -t COMPREPLY <<<\"$candidates\"\n"
           "    return 0\n"
           "}\n"
           "complete -o default -F " + function + " " + shellWord(programName) + "\n";
}

std::string zshCompletionScript(const std::string& programName) {
    const std::string function = identifier(programName);
    // Zsh counts words from 1, so the arguments start at words[2]. The ":#" drops empty
    // candidates, and "--" keeps compadd from reading a candidate such as --color as its own
    // option.
    return "#compdef " + programName + "\n"
           "# zsh completion for " + programName + "\n"
           "# Load it with: source <(" + programName + " --completion-script-zsh)\n" +
           function + "() {\n"
           "    local -a candidates\n"
           "    candidates=(\"${(@f)$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
           "    compadd -- \"${(@)candidates:#}\"\n"
           "}\n"
           "# Autoloaded from the fpath by compinit, this file runs as the completion\n"
           "# function itself, on the first TAB: complete at once, not only register.\n"
           "if [[ ${funcstack[1]-} == " + shellWord("_" + programName) + " ]]; then\n"
           "    " + function + " \"$@\"\n"
           "else\n"
           "    if ! (( $+functions[compdef] )); then\n"
           "        autoload -Uz compinit && compinit\n"
           "    fi\n"
           "    compdef " + function + " " + shellWord(programName) + "\n"
           "fi\n";
}

}  // namespace platform::cli
