#include "platform/promql/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <string>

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

// Most patterns on dashboards are alternatives of literals with '.', '*', '+'
// and '?' ("api|web", "prod-.*", ".+"). Such a pattern always compiles, and
// whether it matches the empty text follows from its shape, so compiling it
// can be skipped. Returns 1 or 0 for such a pattern, -1 for anything else.
int simplePatternMatchesEmpty(std::string_view p) {
    bool anyBranchEmpty = false;
    bool branchEmpty = true;
    for (std::size_t i = 0; i < p.size();) {
        char c = p[i];
        if (c == '|') {
            anyBranchEmpty = anyBranchEmpty || branchEmpty;
            branchEmpty = true;
            ++i;
            continue;
        }
        if (!isPlainAtom(c)) return -1;
        ++i;
        bool optional = false;
        if (i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '+')) {
            optional = p[i] != '+';
            ++i;
            if (i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '+')) return -1;
        }
        if (!optional) branchEmpty = false;
    }
    return (anyBranchEmpty || branchEmpty) ? 1 : 0;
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

}  // namespace

Result<bool> regexMatchesEmpty(std::string_view value) {
    int simple = simplePatternMatchesEmpty(value);
    if (simple >= 0) return simple == 1;
    std::string pattern;
    pattern.reserve(value.size() + 6);
    pattern.append("^(?:").append(value).append(")$");
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(compileMemoryFor(value));
    RE2 re(pattern, opts);
    if (!re.ok()) return Failure{"invalid regular expression " + std::string(value) + ": " + re.error()};
    return RE2::FullMatch("", re);
}

bool regexNeedsCompiling(std::string_view value) { return simplePatternMatchesEmpty(value) < 0; }

Result<LabelMatcher> makeMatcher(MatchKind kind, std::string_view name, std::string_view value) {
    if (kind == MatchKind::RegexMatch || kind == MatchKind::RegexNoMatch) {
        auto r = regexMatchesEmpty(value);
        if (!r) return r.failure();
    }
    return LabelMatcher{kind, name, value};
}

LabelMatcher makeEqualityMatcher(std::string_view name, std::string_view value) {
    return LabelMatcher{MatchKind::Equal, name, value};
}

bool matchesEmpty(const LabelMatcher& m) {
    switch (m.kind) {
        case MatchKind::Equal: return m.value.empty();
        case MatchKind::NotEqual: return !m.value.empty();
        case MatchKind::RegexMatch: {
            auto r = regexMatchesEmpty(m.value);
            return r.ok() && r.value();
        }
        case MatchKind::RegexNoMatch: {
            auto r = regexMatchesEmpty(m.value);
            return r.ok() && !r.value();
        }
    }
    return false;
}

}  // namespace platform::promql
