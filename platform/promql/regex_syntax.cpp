#include "platform/promql/regex_syntax.h"

#include <algorithm>
#include <vector>

#include "platform/promql/quote.h"

namespace platform::promql {
namespace {

// Scripts of Unicode 14, which RE2's tables know and the Go releases that
// Prometheus 2.x is built with (Unicode 13) do not.
constexpr std::string_view kScriptsUnknownToGo[] = {"Cypro_Minoan", "Old_Uyghur", "Tangsa", "Toto", "Vithkuqi"};

bool isAsciiWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What a parsed piece of the pattern turns into in Go's parse tree, as far as
// its height goes: Go merges adjacent literals into one node, an alternation
// of single characters into one class, and flattens a concatenation or an
// alternation written inside a non-capturing group into the enclosing one.
enum class Shape : unsigned char { Literal, SingleChar, Concat, Alternate, Other };

struct Item {
    int height = 1;
    Shape shape = Shape::Other;
};

int flattenedIn(const Item& item, Shape parent) { return item.shape == parent ? item.height - 1 : item.height; }

// One open group: its finished alternatives and the one being read.
struct Frame {
    bool capture = false;
    bool fold = false;  // case-insensitive
    // finished alternatives
    int alternatives = 0;
    int altHeight = 0;  // highest, flattened into an alternation
    bool allSingleChar = true;
    // the alternative being read
    int items = 0;
    int itemHeight = 0;  // highest of the items before `last`, flattened into a concatenation
    bool allLiteral = true;
    Item last;

    void push(Item item) {
        if (items > 0) itemHeight = std::max(itemHeight, flattenedIn(last, Shape::Concat));
        allLiteral = allLiteral && item.shape == Shape::Literal;
        last = item;
        ++items;
    }
    void repeatLast() {
        if (items == 0) return;  // RE2 refuses a repetition of nothing
        last = Item{last.height + 1, Shape::Other};
        allLiteral = false;
    }
    Item alternative() const {
        if (items == 0) return Item{1, Shape::Other};  // empty match
        if (items == 1) return last;
        if (allLiteral) return Item{1, Shape::Other};  // one literal string
        return Item{1 + std::max(itemHeight, flattenedIn(last, Shape::Concat)), Shape::Concat};
    }
    void endAlternative() {
        const Item a = alternative();
        altHeight = std::max(altHeight, flattenedIn(a, Shape::Alternate));
        allSingleChar = allSingleChar && (a.shape == Shape::Literal || a.shape == Shape::SingleChar);
        ++alternatives;
        items = 0;
        itemHeight = 0;
        allLiteral = true;
        last = Item{};
    }
    Item close() {
        const bool single = alternatives == 0;
        const Item only = alternative();
        endAlternative();
        Item group = single ? only
                     : allSingleChar ? Item{1, Shape::SingleChar}
                                     : Item{1 + altHeight, Shape::Alternate};
        if (capture) group = Item{group.height + 1, Shape::Other};
        return group;
    }
};

class Scanner {
public:
    explicit Scanner(std::string_view p) : p_(p) {}

    const CostlyClasses& costly() const { return costly_; }

    std::optional<std::string> run() {
        frames_.push_back(Frame{});
        while (i_ < p_.size()) {
            if (auto e = step()) return e;
        }
        // Groups left open are RE2's to refuse; what is open still counts.
        while (frames_.size() > 1) closeGroup();
        const Item all = frames_.back().close();
        // Prometheus anchors the pattern as "^(?:pattern)$".
        const int height = 1 + std::max(1, flattenedIn(all, Shape::Concat));
        if (height > kMaxRegexHeight) return nestsTooDeeply();
        return std::nullopt;
    }

private:
    static std::optional<std::string> nestsTooDeeply() {
        return "expression nests too deeply (more than " + std::to_string(kMaxRegexHeight) + " levels)";
    }

    Frame& top() { return frames_.back(); }

    void push(Item item) { top().push(item); }

    void closeGroup() {
        Item g = frames_.back().close();
        frames_.pop_back();
        push(g);
    }

    std::optional<std::string> step() {
        const char c = p_[i_];
        switch (c) {
            case '\\': return escape();
            case '[': return charClass();
            case '(': return openGroup();
            case ')':
                // Unbalanced, it would close the group the pattern is anchored
                // in, and what follows would escape the anchoring.
                if (frames_.size() == 1) return std::string("unexpected ): ") + std::string(p_.substr(i_, 40));
                ++i_;
                closeGroup();
                return std::nullopt;
            case '|':
                ++i_;
                top().endAlternative();
                return std::nullopt;
            case '*':
            case '+':
            case '?':
                ++i_;
                if (i_ < p_.size() && p_[i_] == '?') ++i_;
                top().repeatLast();
                return std::nullopt;
            case '{':
                if (repetitionAt(i_)) {
                    top().repeatLast();
                    if (i_ < p_.size() && p_[i_] == '?') ++i_;
                } else {
                    ++i_;
                    push(Item{1, Shape::Literal});
                }
                return std::nullopt;
            case '.':
                ++i_;
                push(Item{1, Shape::SingleChar});
                return std::nullopt;
            case '^':
            case '$':
                ++i_;
                push(Item{1, Shape::Other});
                return std::nullopt;
            default: {
                std::size_t len = 1;
                decodeUtf8(p_.substr(i_), len);
                i_ += len;
                push(Item{1, Shape::Literal});
                return std::nullopt;
            }
        }
    }

    // "{n}", "{n,}" or "{n,m}" at at: consumes it and answers true; anything
    // else is a literal "{".
    bool repetitionAt(std::size_t at) {
        std::size_t k = at + 1;
        const std::size_t digits = k;
        while (k < p_.size() && isDigit(p_[k])) ++k;
        if (k == digits) return false;
        if (k < p_.size() && p_[k] == ',') {
            ++k;
            while (k < p_.size() && isDigit(p_[k])) ++k;
        }
        if (k >= p_.size() || p_[k] != '}') return false;
        i_ = k + 1;
        return true;
    }

    std::optional<std::string> openGroup() {
        ++i_;
        Frame f;
        f.capture = true;
        f.fold = top().fold;
        if (i_ < p_.size() && p_[i_] == '?') {
            if (i_ + 1 < p_.size() && p_[i_ + 1] == 'P' && i_ + 2 < p_.size() && p_[i_ + 2] == '<') {
                const std::size_t start = i_ + 3;
                const std::size_t end = p_.find('>', start);
                if (end == std::string_view::npos) return std::nullopt;  // RE2 refuses it
                std::string_view name = p_.substr(start, end - start);
                if (!std::all_of(name.begin(), name.end(), isAsciiWord))
                    return "invalid named capture: (?P<" + std::string(name) + ">";
                i_ = end + 1;
            } else {
                // Flags: "(?i)" sets them for the rest of the group, "(?i:" opens a
                // group that captures nothing.
                std::size_t k = i_ + 1;
                while (k < p_.size() && p_[k] != ')' && p_[k] != ':') ++k;
                if (k >= p_.size()) {
                    i_ = k;
                    return std::nullopt;
                }
                bool fold = top().fold;
                bool clear = false;
                for (std::size_t j = i_ + 1; j < k; ++j) {
                    if (p_[j] == '-') clear = true;
                    if (p_[j] == 'i') fold = !clear;
                }
                i_ = k + 1;
                if (p_[k] == ')') {
                    top().fold = fold;
                    return std::nullopt;
                }
                f.capture = false;
                f.fold = fold;
            }
        }
        frames_.push_back(f);
        return std::nullopt;
    }

    // A \p or \P class name starting at at (after the letter): one letter, or
    // a name in braces, possibly negated with "^".
    std::optional<std::string> unicodeClass() {
        ++costly_.unicode;
        if (i_ >= p_.size()) return std::nullopt;
        std::string_view name;
        if (p_[i_] == '{') {
            const std::size_t end = p_.find('}', i_);
            if (end == std::string_view::npos) {
                i_ = p_.size();
                return std::nullopt;
            }
            name = p_.substr(i_ + 1, end - i_ - 1);
            i_ = end + 1;
        } else {
            name = p_.substr(i_, 1);
            ++i_;
        }
        if (!name.empty() && name.front() == '^') name.remove_prefix(1);
        for (auto unknown : kScriptsUnknownToGo)
            if (name == unknown) return "invalid character class range: \\p{" + std::string(name) + "}";
        return std::nullopt;
    }

    // One escape outside a class; i_ is at the backslash.
    std::optional<std::string> escape() {
        ++i_;
        if (i_ >= p_.size()) return std::nullopt;  // RE2 refuses a trailing backslash
        const char e = p_[i_++];
        switch (e) {
            case 'C': return std::string("invalid escape sequence: \\C");
            case 'p':
            case 'P': {
                auto err = unicodeClass();
                push(Item{1, Shape::SingleChar});
                return err;
            }
            case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
                push(Item{1, Shape::SingleChar});
                return std::nullopt;
            case 'A': case 'z': case 'b': case 'B':
                push(Item{1, Shape::Other});
                return std::nullopt;
            case 'Q': {
                const std::size_t end = p_.find("\\E", i_);
                const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
                while (i_ < stop) {
                    std::size_t len = 1;
                    decodeUtf8(p_.substr(i_), len);
                    i_ += len;
                    push(Item{1, Shape::Literal});
                }
                if (end != std::string_view::npos) i_ = end + 2;
                return std::nullopt;
            }
            case 'x':
                if (i_ < p_.size() && p_[i_] == '{') {
                    const std::size_t end = p_.find('}', i_);
                    i_ = end == std::string_view::npos ? p_.size() : end + 1;
                } else {
                    i_ = std::min(p_.size(), i_ + 2);
                }
                push(Item{1, Shape::Literal});
                return std::nullopt;
            default: {
                // Octal digits, a letter escape or an escaped character: one literal.
                if (e >= '0' && e <= '7')
                    for (int k = 0; k < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++k) ++i_;
                if (static_cast<unsigned char>(e) >= 0x80) {
                    std::size_t len = 1;
                    decodeUtf8(p_.substr(i_ - 1), len);
                    i_ += len - 1;
                }
                push(Item{1, Shape::Literal});
                return std::nullopt;
            }
        }
    }

    // A bracketed class; i_ is at the "[".
    std::optional<std::string> charClass() {
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') ++i_;
        if (i_ < p_.size() && p_[i_] == ']') ++i_;  // a leading "]" is a member
        while (i_ < p_.size() && p_[i_] != ']') {
            if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                const std::size_t end = p_.find(":]", i_ + 2);
                if (end != std::string_view::npos) {
                    i_ = end + 2;
                    continue;
                }
            }
            if (p_[i_] == '\\' && i_ + 1 < p_.size()) {
                const char e = p_[i_ + 1];
                i_ += 2;
                if (e == 'p' || e == 'P') {
                    if (auto err = unicodeClass()) return err;
                } else if (e == 'x' && i_ < p_.size() && p_[i_] == '{') {
                    const std::size_t end = p_.find('}', i_);
                    i_ = end == std::string_view::npos ? p_.size() : end + 1;
                }
                continue;
            }
            ++i_;
        }
        if (i_ < p_.size()) ++i_;
        if (top().fold) ++costly_.folded;
        push(Item{1, Shape::SingleChar});
        return std::nullopt;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    CostlyClasses costly_;
};

}  // namespace

std::optional<std::string> regexRefusedByGo(std::string_view pattern, CostlyClasses& costly) {
    costly = CostlyClasses{};
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t len = 1;
        if (decodeUtf8(pattern.substr(i), len) < 0)
            return "invalid UTF-8 at byte " + std::to_string(i) + " of the pattern";
        i += len;
    }
    Scanner scanner(pattern);
    auto refusal = scanner.run();
    costly = scanner.costly();
    return refusal;
}

}  // namespace platform::promql
