#include "platform/promql/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/promql/regex_syntax.h"

namespace platform::promql {
namespace {

bool isPlainAtom(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case '-': case ':': case '/': case '.': case ' ': case ',': case '=':
        case '@': case '%': case '#': case '!': case '~': case ';': case '<': case '>':
        case '"': case '\'':
            return true;
        default:
            return false;
    }
}

bool isEscapablePunctuation(char c) {
    switch (c) {
        case '.': case '-': case '/': case ':': case '\\': case '|': case '(': case ')': case '[':
        case ']': case '{': case '}': case '*': case '+': case '?': case '^': case '$': case '_':
        case '@': case '#': case '%': case '&': case '=': case ',': case ';': case '<': case '>':
        case '!': case '~': case '"': case '\'': case '`': case ' ':
            return true;
        default:
            return false;
    }
}

// Groups a pattern may nest and still be answered from its shape.
constexpr std::size_t kMaxSimpleGroups = 100;

// Most patterns on dashboards are alternatives of literals with '.', '*', '+'
// and '?' ("api|web", "prod-.*", ".+"), escaped punctuation and groups, such
// as the templated "(host-1\\.example|host-2\\.example|...)" that lists
// thousands of hosts. Such a pattern always compiles (Go's regexp and RE2
// alike), and whether it matches the empty text follows from its shape, so
// compiling it can be skipped. Returns 1 or 0 for such a pattern, -1 for
// anything else.
int simplePatternMatchesEmpty(std::string_view p) {
    // Per open group (the whole pattern first): whether a finished
    // alternative matches empty, and whether the current one does so far.
    struct Level {
        bool anyBranchEmpty = false;
        bool branchEmpty = true;
    };
    Level levels[kMaxSimpleGroups + 1];
    std::size_t depth = 0;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '|') {
            levels[depth].anyBranchEmpty = levels[depth].anyBranchEmpty || levels[depth].branchEmpty;
            levels[depth].branchEmpty = true;
            ++i;
            continue;
        }
        if (c == '(') {
            if (depth == kMaxSimpleGroups) return -1;
            i += p.substr(i, 3) == "(?:" ? 3 : 1;
            if (i < p.size() && p[i] == '?') return -1;  // flags and named groups
            levels[++depth] = Level{};
            continue;
        }
        bool atomEmpty = false;
        if (c == ')') {
            if (depth == 0) return -1;
            atomEmpty = levels[depth].anyBranchEmpty || levels[depth].branchEmpty;
            --depth;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= p.size() || !isEscapablePunctuation(p[i + 1])) return -1;
            i += 2;
        } else if (isPlainAtom(c)) {
            ++i;
        } else {
            return -1;
        }
        if (i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '+')) {
            atomEmpty = atomEmpty || p[i] != '+';
            ++i;
            if (i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '+')) return -1;
        }
        if (!atomEmpty) levels[depth].branchEmpty = false;
    }
    if (depth != 0) return -1;
    return (levels[0].anyBranchEmpty || levels[0].branchEmpty) ? 1 : 0;
}

// What RE2 may spend compiling a pattern, in proportion to its length: a
// few bytes such as "\\pL{1000}" can otherwise take RE2's default 8 MiB and
// a fifth of a second of CPU, a hundred times over in one expression. An
// alternation of thousands of host names still gets what it needs.
std::int64_t compileMemoryFor(std::string_view pattern) {
    constexpr std::int64_t kFloor = 256 * 1024;
    constexpr std::int64_t kPerByte = 64;
    constexpr std::int64_t kCeiling = 8 * 1024 * 1024;
    return std::clamp(static_cast<std::int64_t>(pattern.size()) * kPerByte, kFloor, kCeiling);
}

// RE2 needs 12 to 16 bytes of compile memory per program instruction, plus
// a little for the program itself; a compile stops when it runs out.
std::int64_t compileMemoryForInstructions(std::int64_t instructions) {
    constexpr std::int64_t kPerInstruction = 16;
    constexpr std::int64_t kProgram = 4096;
    return std::max<std::int64_t>(instructions, 0) * kPerInstruction + kProgram;
}

std::string invalid(std::string_view value, std::string_view why) {
    return "invalid regular expression " + std::string(value) + ": " + std::string(why);
}

std::string overBudget() {
    return "the regular expressions of the expression cost more to check than allowed (" +
           std::to_string(kMaxRegexBytes) + " bytes to read, " + std::to_string(kMaxRegexInstructions) +
           " instructions to compile)";
}

}  // namespace

Result<bool> regexMatchesEmpty(std::string_view value, RegexBudget& budget) {
    int simple = simplePatternMatchesEmpty(value);
    if (simple >= 0) return simple == 1;
    CostlyClasses costly;
    if (auto refused = regexRefusedByGo(value, costly)) return Failure{invalid(value, *refused)};
    budget.bytes -= static_cast<std::int64_t>(value.size()) +
                    static_cast<std::int64_t>(costly.unicode) * kUnicodeClassBytes +
                    static_cast<std::int64_t>(costly.folded) * kFoldedClassBytes;
    if (budget.bytes < 0) return Failure{overBudget()};
    std::string pattern;
    pattern.reserve(value.size() + 6);
    pattern.append("^(?:").append(value).append(")$");
    // A compile costs in proportion to the program it builds, so what is left
    // of the expression's budget also bounds what this one may build.
    const std::int64_t ownLimit = compileMemoryFor(value);
    const std::int64_t budgetLimit = compileMemoryForInstructions(budget.instructions);
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(std::min(ownLimit, budgetLimit));
    RE2 re(pattern, opts);
    if (!re.ok()) {
        if (re.error_code() == RE2::ErrorPatternTooLarge && budgetLimit < ownLimit) return Failure{overBudget()};
        return Failure{invalid(value, re.error())};
    }
    budget.instructions -= re.ProgramSize();
    if (budget.instructions < 0) return Failure{overBudget()};
    return RE2::FullMatch("", re);
}

Result<bool> regexMatchesEmpty(std::string_view value) {
    RegexBudget budget;
    return regexMatchesEmpty(value, budget);
}

bool regexNeedsCompiling(std::string_view value) { return simplePatternMatchesEmpty(value) < 0; }

LabelMatcher makeEqualityMatcher(std::string_view name, std::string_view value) {
    return LabelMatcher{MatchKind::Equal, name, value};
}

}  // namespace platform::promql
