/*
 * Turns expression text into a type-checked tree by recursive descent, with at most one token of
 * lookahead. parse copies the text into a new arena; Parser builds its nodes there, and names in
 * them point into that copy, so arena and tree must stay together. parseExpr climbs the binary
 * precedence levels on top of parseUnaryOrPower, parsePostfix and parsePrimary, and the last of
 * these comes back to parseExpr for parentheses, arguments and aggregated expressions. Types are
 * checked bottom-up, once the operands of a node are known. The first failure is kept in error_
 * and travels up as nullptr or false, on which a caller must stop.
 */
#include "platform/promql/parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/promql/functions.h"
#include "platform/promql/lexer.h"
#include "platform/promql/matcher.h"
#include "platform/promql/number.h"
#include "platform/promql/quote.h"
#include "platform/promql/typecheck.h"
#include "platform/strconv/ascii.h"

namespace platform::promql {
namespace {

// The order matters: Sum to Quantile must stay contiguous, since isAggregator tests them as a
// range and aggregateOf turns the distance from Sum into an AggregateOp.
enum class Keyword : std::uint8_t {
    None, Sum, Avg, Count, Min, Max, Stddev, Stdvar, Topk, Bottomk, CountValues, Quantile,
    And, Or, Unless, By, Without, On, Ignoring, GroupLeft, GroupRight, Bool, Offset, Inf, NaN, Atan2
};

struct KeywordEntry {
    std::string_view text;
    Keyword kw;
};

// Texts must be in lower case, because keywordOf lowers the word before comparing but not the
// entry.
constexpr KeywordEntry kKeywords[] = {
    {"sum", Keyword::Sum}, {"avg", Keyword::Avg}, {"count", Keyword::Count}, {"min", Keyword::Min},
    {"max", Keyword::Max}, {"stddev", Keyword::Stddev}, {"stdvar", Keyword::Stdvar}, {"topk", Keyword::Topk},
    {"bottomk", Keyword::Bottomk}, {"count_values", Keyword::CountValues}, {"quantile", Keyword::Quantile},
    {"and", Keyword::And}, {"or", Keyword::Or}, {"unless", Keyword::Unless}, {"by", Keyword::By},
    {"without", Keyword::Without}, {"on", Keyword::On}, {"ignoring", Keyword::Ignoring},
    {"group_left", Keyword::GroupLeft}, {"group_right", Keyword::GroupRight}, {"bool", Keyword::Bool},
    {"offset", Keyword::Offset}, {"inf", Keyword::Inf}, {"nan", Keyword::NaN},
    // An operator this dialect does not have, but a word Prometheus reserves:
    // refused where an expression starts, as Prometheus refuses it.
    {"atan2", Keyword::Atan2},
};

// Keywords are matched regardless of letter case.
Keyword keywordOf(std::string_view word) {
    // 2 and 12 are the lengths of the shortest and longest entries ("by", "count_values"). The
    // upper limit also keeps the loop below inside lower, so a longer keyword needs both the limit
    // and the array raised.
    if (word.size() < 2 || word.size() > 12) return Keyword::None;
    char lower[12];
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        lower[i] = platform::strconv::ascii::lower(c);
    }
    // Length and first letter are compared first, so memcmp runs for few entries and stays within
    // both texts.
    for (const auto& k : kKeywords)
        if (k.text.size() == word.size() && k.text[0] == lower[0] &&
            std::memcmp(k.text.data(), lower, word.size()) == 0)
            return k.kw;
    return Keyword::None;
}

bool isAggregator(Keyword k) { return k >= Keyword::Sum && k <= Keyword::Quantile; }

AggregateOp aggregateOf(Keyword k) {
    // Holds only while AggregateOp lists the operators in the same order as Keyword, starting at
    // zero: Topk is seven places after Sum and so becomes the AggregateOp with value 7.
    return static_cast<AggregateOp>(static_cast<int>(k) - static_cast<int>(Keyword::Sum));
}

// A word token may carry a colon, which Prometheus allows in metric names but not in label names.
bool isLabelName(std::string_view w) { return !w.empty() && w.find(':') == std::string_view::npos; }

// Where an expression starts, these keywords are metric names: the
// aggregation operators (unless an aggregation follows), the set operators,
// "by", "without" and "offset". The modifiers of binary operations are not.
bool isMetricNameKeyword(Keyword k) {
    return isAggregator(k) || k == Keyword::And || k == Keyword::Or || k == Keyword::Unless || k == Keyword::By ||
           k == Keyword::Without || k == Keyword::Offset;
}

// In a list of grouping or matching labels every keyword is a label name,
// except the two that are numbers and "without".
bool isGroupingLabel(std::string_view w, Keyword k) {
    return isLabelName(w) && k != Keyword::Inf && k != Keyword::NaN && k != Keyword::Without;
}

// Binding strength of the binary operators; 0 for tokens that are none.
int precedence(BinaryOp op) {
    // Only the order of the values counts. parseExpr(1) admits each level, and parseBinaryRhs asks
    // for one level more than its own operator to make equal levels group to the left.
    switch (op) {
        case BinaryOp::Or: return 1;
        case BinaryOp::And:
        case BinaryOp::Unless: return 2;
        case BinaryOp::Eq:
        case BinaryOp::Ne:
        case BinaryOp::Gt:
        case BinaryOp::Lt:
        case BinaryOp::Ge:
        case BinaryOp::Le: return 3;
        case BinaryOp::Add:
        case BinaryOp::Sub: return 4;
        case BinaryOp::Mul:
        case BinaryOp::Div:
        case BinaryOp::Mod: return 5;
        case BinaryOp::Pow: return 6;
    }
    return 0;
}

// Parses one text once: parseAll moves error_ out, and the counters and the regex budget are never
// reset. Between calls cur_ is the first token not yet consumed, so each parse function starts on
// its own first token, or just after the operator or name its caller has consumed, and leaves cur_
// behind its last one.
class Parser {
public:
    // The first advance() loads cur_. It runs in the body, when the members declared after lex_
    // have their initial values too.
    Parser(std::string_view text, std::pmr::memory_resource* arena) : lex_(text), arena_(arena) { advance(); }

    Result<Node*> parseAll() {
        Node* root = parseExpr(1);
        // parseExpr stops at the first token that cannot continue the expression, so leftovers
        // such as the second word of "a b" are only noticed here.
        if (root != nullptr && cur_.kind != Tok::End) root = fail("unexpected " + describe(cur_));
        if (root == nullptr) return Failure{std::move(error_)};
        return root;
    }

private:
    // --- tokens -------------------------------------------------------------
    void advance() {
        // A token already read by peek() must be used up before the lexer is asked again, or it
        // would be lost.
        if (hasPeek_) {
            cur_ = peek_;
            hasPeek_ = false;
        } else {
            cur_ = lex_.next();
        }
        // Kept in step with cur_ here and nowhere else; code that set cur_ directly would leave a
        // stale keyword behind.
        curKeyword_ = cur_.kind == Tok::Word ? keywordOf(cur_.text) : Keyword::None;
    }
    // Reads one token ahead without touching cur_ or curKeyword_. Repeated calls give the same
    // token until advance() takes it.
    const Token& peek() {
        if (!hasPeek_) {
            peek_ = lex_.next();
            hasPeek_ = true;
        }
        return peek_;
    }
    Keyword curKeyword() const { return curKeyword_; }

    static std::string describe(const Token& t) {
        if (t.kind == Tok::End) return "end of input";
        std::string s = "\"";
        // Cut to 40 bytes so that a huge token, such as a long string literal, does not end up
        // whole in the message.
        s.append(t.text.substr(0, 40));
        s.append("\"");
        return s;
    }

    // Records the first failure; every parse function answers nullptr after it.
    Node* fail(std::string msg) { return failAt(cur_.pos, std::move(msg)); }
    Node* failAt(std::size_t pos, std::string msg) {
        // Later failures are ignored, so a caller up the stack may call fail again without hiding
        // the original cause.
        if (error_.empty()) {
            // For an Error token the text is the lexer's own message. It replaces the parser's
            // "unexpected ..." and is reported at the place of the bad token, whatever position
            // was passed in.
            if (cur_.kind == Tok::Error) {
                pos = cur_.pos;
                msg = std::string(cur_.text);
            }
            error_ = "parse error at position " + std::to_string(pos) + ": " + msg;
        }
        return nullptr;
    }
    // Consumes the token only when it is of the wanted kind; otherwise the failure is recorded and
    // cur_ stays where it is.
    bool expect(Tok kind, const char* what) {
        if (cur_.kind == kind) {
            advance();
            return true;
        }
        fail(std::string("unexpected ") + describe(cur_) + ", expected " + what);
        return false;
    }

    // --- nodes --------------------------------------------------------------
    template <class T>
    Node* make(T&& data, ValueType type, std::uint32_t childDepth, std::size_t pos) {
        // childDepth is the depth of the deepest child, 0 for a leaf, so a leaf gets depth 1 and a
        // tree of exactly kMaxDepth levels is still accepted. Both limits are tested before the
        // arena is asked for memory.
        if (childDepth + 1 > kMaxDepth) return failAt(pos, "expression nested too deeply");
        if (++nodes_ > kMaxNodes)
            return failAt(pos, "expression has more than " + std::to_string(kMaxNodes) + " nodes");
        void* mem = arena_->allocate(sizeof(Node), alignof(Node));
        return ::new (mem) Node{NodeData(std::in_place_type<std::decay_t<T>>, std::forward<T>(data)), type,
                                childDepth + 1};
    }

    // Guards the recursion of the descent; the tree depth check alone would
    // come too late for input such as a long run of "(" or "-".
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p) { ++p_.nesting_; }
        ~DepthGuard() { --p_.nesting_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        // The destructor lowers the count on each way out, early returns included, so siblings do
        // not add up.
        Parser& p_;
    };

    // --- grammar ------------------------------------------------------------
    Node* parseExpr(int minPrec);
    Node* parseUnaryOrPower();
    Node* parseBinaryRhs(BinaryOp op, Node* lhs, std::size_t pos);
    Node* parsePostfix();
    Node* parsePrimary();
    Node* parseAggregation(AggregateOp op);
    Node* parseCall(const Function& f);
    Node* parseSelector(std::string_view metricName);
    bool parseLabelList(LabelList& out);
    bool parseDuration(Duration& out);
    bool binaryOpAt(BinaryOp& op) const;

    Lexer lex_;
    std::pmr::memory_resource* arena_;
    Token cur_;
    Keyword curKeyword_ = Keyword::None;
    Token peek_;
    bool hasPeek_ = false;
    std::uint32_t nesting_ = 0;
    // Nodes made so far in the whole expression. It only grows, and a selector rewritten in place
    // as a range selector is not counted again.
    std::uint32_t nodes_ = 0;
    // Together with regexBudget_ this is shared by all selectors of the expression, so splitting
    // patterns over many selectors does not gain more room.
    std::uint32_t regexes_ = 0;
    RegexBudget regexBudget_;
    // Lists are gathered here and then copied into the arena at their final
    // size: growing them in the arena would leave every outgrown buffer behind.
    std::vector<LabelMatcher> matcherScratch_;
    // One scratch list of each kind is enough, since neither a matcher list nor a label list can
    // contain an expression that would start another one.
    std::vector<std::string_view> labelScratch_;
    std::string error_;
};

// Only looks at cur_ and consumes nothing; op is left unchanged when the answer is false.
bool Parser::binaryOpAt(BinaryOp& op) const {
    switch (cur_.kind) {
        case Tok::Add: op = BinaryOp::Add; return true;
        case Tok::Sub: op = BinaryOp::Sub; return true;
        case Tok::Mul: op = BinaryOp::Mul; return true;
        case Tok::Div: op = BinaryOp::Div; return true;
        case Tok::Mod: op = BinaryOp::Mod; return true;
        case Tok::Pow: op = BinaryOp::Pow; return true;
        case Tok::EqEq: op = BinaryOp::Eq; return true;
        case Tok::NotEqual: op = BinaryOp::Ne; return true;
        case Tok::Gt: op = BinaryOp::Gt; return true;
        case Tok::Lt: op = BinaryOp::Lt; return true;
        case Tok::Ge: op = BinaryOp::Ge; return true;
        case Tok::Le: op = BinaryOp::Le; return true;
        case Tok::Word:
            switch (curKeyword_) {
                case Keyword::And: op = BinaryOp::And; return true;
                case Keyword::Or: op = BinaryOp::Or; return true;
                case Keyword::Unless: op = BinaryOp::Unless; return true;
                default: return false;
            }
        default: return false;
    }
}

// Precedence climbing over the left-associative levels; "^" and the unary
// signs bind tighter and are handled by parseUnaryOrPower.
Node* Parser::parseExpr(int minPrec) {
    Node* lhs = parseUnaryOrPower();
    while (lhs != nullptr) {
        BinaryOp op{};
        // "^" never gets past this test: parseUnaryOrPower takes it before this loop can see it.
        // For "1 + 2 * 3" the right side of "+" is parsed with minPrec 5, so "*" is taken there;
        // for "1 * 2 + 3" the right side of "*" has minPrec 6, leaves "+" alone, and the outer
        // loop picks it up.
        if (!binaryOpAt(op) || op == BinaryOp::Pow || precedence(op) < minPrec) break;
        std::size_t pos = cur_.pos;
        advance();
        lhs = parseBinaryRhs(op, lhs, pos);
    }
    return lhs;
}

// A unary sign binds looser than "^" and tighter than "*": -2^2 is -(2^2).
// "^" is right-associative: 2^3^2 is 2^(3^2).
Node* Parser::parseUnaryOrPower() {
    DepthGuard guard(*this);
    // Must come before the recursion below, since it is what stops a long run of signs while the
    // stack is still shallow.
    if (nesting_ > kMaxDepth) return fail("expression nested too deeply");
    if (cur_.kind == Tok::Add || cur_.kind == Tok::Sub) {
        const bool minus = cur_.kind == Tok::Sub;
        const std::size_t pos = cur_.pos;
        advance();
        Node* operand = parseUnaryOrPower();
        if (operand == nullptr) return nullptr;
        // A sign before a number literal becomes part of the literal.
        if (auto* num = operand->get<NumberLiteral>()) {
            if (minus) num->value = -num->value;
            return operand;
        }
        if (const char* err = checkUnary(*operand)) return failAt(pos, err);
        // The node takes the type of its operand, so a negated vector is still a vector.
        return make(Unary{minus, operand}, typeOf(*operand), operand->depth, pos);
    }
    Node* base = parsePostfix();
    if (base != nullptr && cur_.kind == Tok::Pow) {
        std::size_t pos = cur_.pos;
        advance();
        // The right side is parsed by parseUnaryOrPower, which takes any further "^" itself; that
        // makes the operator right-associative and also allows a sign there, as in "2^-3".
        return parseBinaryRhs(BinaryOp::Pow, base, pos);
    }
    return base;
}

// Entered with the operator consumed and cur_ on a modifier or the right operand. pos is the
// operator's position, used for type errors.
Node* Parser::parseBinaryRhs(BinaryOp op, Node* lhs, std::size_t pos) {
    // Built in place: a polymorphic allocator does not travel with move
    // assignment, and lists outside the arena would never be freed.
    Binary b{op, nullptr, nullptr, false,
             VectorMatching{Cardinality::OneToOne, LabelList(arena_), false, LabelList(arena_)}, false};
    // matching.on is false both for ignoring and for no clause at all, so this flag is what tells
    // checkBinary that a clause was written.
    bool modifiers = false;
    if (curKeyword() == Keyword::Bool) {
        b.returnBool = true;
        advance();
    }
    const Keyword k = curKeyword();
    if (k == Keyword::On || k == Keyword::Ignoring) {
        modifiers = true;
        b.matching.on = k == Keyword::On;
        advance();
        if (!parseLabelList(b.matching.matchingLabels)) return nullptr;
        const Keyword g = curKeyword();
        if (g == Keyword::GroupLeft || g == Keyword::GroupRight) {
            b.matching.card = g == Keyword::GroupLeft ? Cardinality::ManyToOne : Cardinality::OneToMany;
            advance();
            // The include list is optional, but a "(" at this point is always read as that list
            // and never as the start of the right operand.
            if (cur_.kind == Tok::LParen && !parseLabelList(b.matching.include)) return nullptr;
        }
    } else if (k == Keyword::GroupLeft || k == Keyword::GroupRight) {
        return fail("group modifiers need a preceding on or ignoring clause");
    }
    // Set operators match many to many unless a group modifier was written. In that case its
    // cardinality is kept, so checkBinary still gets to see it.
    if (isSetOperator(op) && b.matching.card == Cardinality::OneToOne) b.matching.card = Cardinality::ManyToMany;

    // One level more than the operator's own leaves an equal operator to the caller's loop: in "1
    // - 2 - 3" the right side of the first "-" is just 2, giving (1 - 2) - 3.
    Node* rhs = op == BinaryOp::Pow ? parseUnaryOrPower() : parseExpr(precedence(op) + 1);
    if (rhs == nullptr) return nullptr;
    b.lhs = lhs;
    b.rhs = rhs;
    // Has to run before the matching is reset below, or modifiers written beside a scalar would be
    // gone before they could be judged.
    if (const char* err = checkBinary(b, modifiers)) return failAt(pos, err);
    const bool bothScalar = typeOf(*lhs) == ValueType::Scalar && typeOf(*rhs) == ValueType::Scalar;
    b.hasMatching = !bothScalar && typeOf(*lhs) == ValueType::InstantVector &&
                    typeOf(*rhs) == ValueType::InstantVector;
    if (!b.hasMatching) {
        // An empty on() or ignoring() beside a scalar, with its group modifier
        // and include labels, is dropped.
        b.matching.on = false;
        b.matching.card = Cardinality::OneToOne;
        b.matching.include.clear();
    }
    // One vector operand is enough to make the result a vector: "1 + 1" is a scalar, "up + 1" an
    // instant vector.
    const ValueType type = bothScalar ? ValueType::Scalar : ValueType::InstantVector;
    return make(std::move(b), type, std::max(lhs->depth, rhs->depth), pos);
}

// Applies ranges, subqueries and offsets in the order they are written, each one to the result so
// far. They bind tighter than "^" and the signs, so in "-up offset 5m" the offset belongs to up.
Node* Parser::parsePostfix() {
    Node* n = parsePrimary();
    while (n != nullptr) {
        const std::size_t pos = cur_.pos;
        if (cur_.kind == Tok::LBracket) {
            advance();
            Duration range = 0;
            if (!parseDuration(range)) return nullptr;
            if (cur_.kind == Tok::Colon) {
                advance();
                Duration step = 0;
                // The step may be left out, as in "[1h:]". It is then stored as 0, which no
                // written step can be because parseDuration refuses zero.
                if (cur_.kind != Tok::RBracket && !parseDuration(step)) return nullptr;
                if (!expect(Tok::RBracket, "\"]\"")) return nullptr;
                if (const char* err = checkSubquery(*n)) return failAt(pos, err);
                n = make(Subquery{n, range, step, 0}, ValueType::RangeVector, n->depth, pos);
                continue;
            }
            if (!expect(Tok::RBracket, "\"]\"")) return nullptr;
            // Only a bare selector can take a range: "(up)[5m]" fails because n is a Paren, and
            // "up[5m][1h]" because n has already become a RangeSelector.
            auto* vs = n->get<VectorSelector>();
            if (vs == nullptr) return failAt(pos, "ranges only allowed for vector selectors");
            // An offset belongs after the range: "up[5m] offset 1h" is accepted, "up offset 1h
            // [5m]" is not.
            if (vs->offset != 0) return failAt(pos, "no offset modifiers allowed before range");
            // The node is changed in place, keeping its address and depth. vs points into n->data,
            // so the new value is fully built from it before the assignment ends the old
            // selector's life; vs must not be used afterwards.
            n->data = NodeData(std::in_place_type<RangeSelector>,
                               RangeSelector{vs->metricName, std::move(vs->matchers), range, 0});
            n->type = ValueType::RangeVector;
            continue;
        }
        if (curKeyword() == Keyword::Offset) {
            advance();
            Duration offset = 0;
            if (!parseDuration(offset)) return nullptr;
            Duration* slot = nullptr;
            if (auto* vs = n->get<VectorSelector>()) slot = &vs->offset;
            else if (auto* rs = n->get<RangeSelector>()) slot = &rs->offset;
            else if (auto* sq = n->get<Subquery>()) slot = &sq->offset;
            if (slot == nullptr)
                return failAt(pos, "offset modifier must be preceded by a selector or a subquery");
            // Zero stands for "no offset yet", which works because parseDuration never yields
            // zero.
            if (*slot != 0) return failAt(pos, "offset may not be set multiple times");
            *slot = offset;
            continue;
        }
        break;
    }
    return n;
}

// Errors about a token are raised before advance(), while cur_ still names the token and its
// position.
Node* Parser::parsePrimary() {
    const std::size_t pos = cur_.pos;
    switch (cur_.kind) {
        case Tok::Number: {
            auto v = parseNumber(cur_.text);
            if (!v) return fail("bad number " + describe(cur_));
            advance();
            return make(NumberLiteral{*v}, ValueType::Scalar, 0, pos);
        }
        case Tok::String: {
            auto s = unquote(cur_.text, arena_);
            if (!s) return fail(s.error());
            advance();
            return make(StringLiteral{s.value()}, ValueType::String, 0, pos);
        }
        case Tok::LParen: {
            advance();
            Node* inner = parseExpr(1);
            if (inner == nullptr || !expect(Tok::RParen, "\")\"")) return nullptr;
            return make(Paren{inner}, typeOf(*inner), inner->depth, pos);
        }
        // A selector without a name in front; the empty metricName tells parseSelector to rely on
        // the braces alone.
        case Tok::LBrace:
            return parseSelector({});
        case Tok::Word: {
            const Keyword k = curKeyword_;
            // keywordOf and parseNumber both ignore letter case for these two words, so the
            // fallback to 0 is not expected to be used.
            if (k == Keyword::Inf || k == Keyword::NaN) {
                auto v = parseNumber(cur_.text);
                advance();
                return make(NumberLiteral{v.value_or(0)}, ValueType::Scalar, 0, pos);
            }
            // An aggregation operator is one only when "(", by or without follows. "sum(up)" and
            // "sum by (job) (up)" aggregate, while "sum" and "sum{job=\"a\"}" select a metric of
            // that name.
            if (isAggregator(k)) {
                const Token& next = peek();
                const Keyword nextKeyword = next.kind == Tok::Word ? keywordOf(next.text) : Keyword::None;
                if (next.kind == Tok::LParen || nextKeyword == Keyword::By || nextKeyword == Keyword::Without) {
                    advance();
                    return parseAggregation(aggregateOf(k));
                }
            }
            if (isMetricNameKeyword(k)) {
                std::string_view name = cur_.text;
                advance();
                return parseSelector(name);
            }
            // What remains are the modifiers of binary operations and atan2, none of which can
            // start an expression.
            if (k != Keyword::None) return fail("unexpected keyword " + describe(cur_));
            // A word before "(" must be a known function; before anything else it is a metric
            // name. The peeked token stays buffered, so the advance() that follows puts cur_ on
            // the "(" that parseCall expects.
            if (peek().kind == Tok::LParen) {
                const Function* f = findFunction(cur_.text);
                if (f == nullptr) return fail("unknown function with name " + describe(cur_));
                advance();
                return parseCall(*f);
            }
            std::string_view name = cur_.text;
            advance();
            return parseSelector(name);
        }
        default:
            return fail("unexpected " + describe(cur_));
    }
}

// Entered with the operator's name consumed. The grouping clause may stand before or after the
// parentheses, so "sum by (job) (up)" and "sum(up) by (job)" give the same Aggregation.
Node* Parser::parseAggregation(AggregateOp op) {
    const std::size_t pos = cur_.pos;
    Aggregation a{op, nullptr, nullptr, LabelList(arena_), false};
    bool grouped = false;
    // Answers true when there is no clause, so false means a recorded failure. It is called at
    // both places, and grouped, shared between the calls, refuses a second clause.
    auto grouping = [&]() -> bool {
        const Keyword k = curKeyword();
        if (k != Keyword::By && k != Keyword::Without) return true;
        if (grouped) {
            fail("only one by or without clause is allowed");
            return false;
        }
        grouped = true;
        a.without = k == Keyword::Without;
        advance();
        return parseLabelList(a.grouping);
    };
    if (!grouping() || !expect(Tok::LParen, "\"(\"")) return nullptr;
    Node* first = parseExpr(1);
    if (first == nullptr) return nullptr;
    Node* second = nullptr;
    // At most two expressions are read; a third one fails at the expected ")".
    if (cur_.kind == Tok::Comma) {
        advance();
        second = parseExpr(1);
        if (second == nullptr) return nullptr;
    }
    if (!expect(Tok::RParen, "\")\"") || !grouping()) return nullptr;
    if (aggregateTakesParameter(op)) {
        if (second == nullptr) return failAt(pos, "wrong number of arguments for aggregation, expected 2");
        // The parameter is written first: in "topk(5, up)" first is 5 and becomes param, second is
        // up and becomes expr.
        a.param = first;
        a.expr = second;
    } else {
        if (second != nullptr) return failAt(pos, "wrong number of arguments for aggregation, expected 1");
        a.expr = first;
    }
    if (const char* err = checkAggregation(a)) return failAt(pos, err);
    std::uint32_t depth = std::max(a.expr->depth, a.param != nullptr ? a.param->depth : 0);
    return make(std::move(a), ValueType::InstantVector, depth, pos);
}

Node* Parser::parseCall(const Function& f) {
    const std::size_t pos = cur_.pos;
    advance();  // "("
    Call c{&f, std::pmr::vector<Node*>(arena_)};
    std::uint32_t depth = 0;
    if (cur_.kind != Tok::RParen) {
        for (;;) {
            // Tested before another argument is parsed, so exactly kMaxArguments are accepted and
            // the work for one more is never begun.
            if (c.args.size() == kMaxArguments)
                return fail("function call has more than " + std::to_string(kMaxArguments) + " arguments");
            Node* arg = parseExpr(1);
            if (arg == nullptr) return nullptr;
            c.args.push_back(arg);
            depth = std::max(depth, arg->depth);
            if (cur_.kind != Tok::Comma) break;
            // After a comma another argument is required, so "f(a,)" fails in parseExpr, unlike
            // label and matcher lists, which accept a trailing comma.
            advance();
        }
    }
    if (!expect(Tok::RParen, "\")\"")) return nullptr;
    // The count is settled first, so checkCallArgument is not asked about arguments of a call that
    // already has the wrong number.
    if (const char* err = checkCallArity(f, c.args.size())) return failAt(pos, err);
    for (std::size_t i = 0; i < c.args.size(); ++i)
        if (const char* err = checkCallArgument(f, i, *c.args[i])) return failAt(pos, err);
    return make(std::move(c), f.returnType, depth, pos);
}

// Entered with the metric name, if any, consumed. The name becomes an ordinary __name__ matcher
// behind those in the braces, so "up" and "{__name__=\"up\"}" end up with the same kind of
// matcher.
Node* Parser::parseSelector(std::string_view metricName) {
    const std::size_t pos = cur_.pos;
    VectorSelector vs{metricName, 0, MatcherList(arena_)};
    // Set once some matcher rejects the empty value. Without one, the selector could match series
    // regardless of their labels, and it is refused at the end.
    bool anyNonEmpty = false;
    matcherScratch_.clear();
    if (cur_.kind == Tok::LBrace) {
        advance();
        while (cur_.kind != Tok::RBrace) {
            if (matcherScratch_.size() == kMaxMatchers)
                return fail("selector has more than " + std::to_string(kMaxMatchers) + " matchers");
            if (cur_.kind != Tok::Word || !isLabelName(cur_.text))
                return fail("unexpected " + describe(cur_) + " in label matching, expected label name");
            std::string_view name = cur_.text;
            advance();
            MatchKind kind{};
            switch (cur_.kind) {
                case Tok::Assign: kind = MatchKind::Equal; break;
                case Tok::NotEqual: kind = MatchKind::NotEqual; break;
                case Tok::RegexMatch: kind = MatchKind::RegexMatch; break;
                case Tok::RegexNoMatch: kind = MatchKind::RegexNoMatch; break;
                default: return fail("unexpected " + describe(cur_) + " in label matching, expected operator");
            }
            advance();
            if (cur_.kind != Tok::String)
                return fail("unexpected " + describe(cur_) + " in label matching, expected string");
            auto value = unquote(cur_.text, arena_);
            if (!value) return fail(value.error());
            // Whether this matcher accepts the empty value, which Prometheus treats like a missing
            // label. job="" and job!="x" accept it; job!="" does not, so {job!=""} is a valid
            // selector while {job!="x"} is not.
            bool empty = false;
            switch (kind) {
                case MatchKind::Equal: empty = value->empty(); break;
                case MatchKind::NotEqual: empty = !value->empty(); break;
                case MatchKind::RegexMatch:
                case MatchKind::RegexNoMatch: {
                    // The increment sits behind &&, so patterns answered from their shape do not
                    // use up the count.
                    if (regexNeedsCompiling(value.value()) && ++regexes_ > kMaxRegexes)
                        return fail("expression has more than " + std::to_string(kMaxRegexes) +
                                    " regular expressions to compile");
                    auto r = regexMatchesEmpty(value.value(), regexBudget_);
                    if (!r) return fail(r.error());
                    // A negated matcher accepts the empty value exactly when its pattern does not:
                    // =~".*" accepts it, !~".*" rejects it.
                    empty = kind == MatchKind::RegexMatch ? r.value() : !r.value();
                    break;
                }
            }
            // Only a name written in front of the braces conflicts. Repeated labels inside the
            // braces are kept as separate matchers.
            if (!metricName.empty() && name == "__name__") return fail("metric name must not be set twice");
            anyNonEmpty = anyNonEmpty || !empty;
            matcherScratch_.push_back(LabelMatcher{kind, name, value.value()});
            advance();
            if (cur_.kind == Tok::Comma) {
                advance();
            } else if (cur_.kind != Tok::RBrace) {
                return fail("unexpected " + describe(cur_) + " in label matching, expected \",\" or \"}\"");
            }
        }
        advance();
    }
    // Room for the metric name's matcher and for the one the adjuster appends.
    vs.matchers.reserve(matcherScratch_.size() + 2);
    // assign stays within the reserved room, so nothing is reallocated in the arena. For
    // up{job="a"} the scratch list holds one matcher and three places are reserved: one for job,
    // one for the name and one left over.
    vs.matchers.assign(matcherScratch_.begin(), matcherScratch_.end());
    if (!metricName.empty()) {
        vs.matchers.push_back(makeEqualityMatcher("__name__", metricName));
        anyNonEmpty = true;
    }
    if (!anyNonEmpty) return failAt(pos, "vector selector must contain at least one non-empty matcher");
    return make(std::move(vs), ValueType::InstantVector, 0, pos);
}

// Reads a parenthesised list into out. "()" gives an empty list, one trailing comma is accepted,
// and repeated labels are kept. On failure out is left as it was.
bool Parser::parseLabelList(LabelList& out) {
    if (!expect(Tok::LParen, "\"(\"")) return false;
    labelScratch_.clear();
    while (cur_.kind != Tok::RParen) {
        if (labelScratch_.size() == kMaxLabels) {
            fail("label list has more than " + std::to_string(kMaxLabels) + " labels");
            return false;
        }
        // End of input also lands here, since it is not a Word, so an unclosed list cannot loop
        // forever.
        if (cur_.kind != Tok::Word || !isGroupingLabel(cur_.text, curKeyword_)) {
            fail("unexpected " + describe(cur_) + " in grouping, expected label name");
            return false;
        }
        labelScratch_.push_back(cur_.text);
        advance();
        if (cur_.kind == Tok::Comma) {
            advance();
        } else if (cur_.kind != Tok::RParen) {
            fail("unexpected " + describe(cur_) + " in grouping, expected \",\" or \")\"");
            return false;
        }
    }
    advance();
    out.reserve(labelScratch_.size());
    out.assign(labelScratch_.begin(), labelScratch_.end());
    return true;
}

bool Parser::parseDuration(Duration& out) {
    if (cur_.kind != Tok::Duration) {
        fail("unexpected " + describe(cur_) + ", expected duration");
        return false;
    }
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    auto d = promql::parseDuration(cur_.text);
    if (!d) {
        fail("invalid duration " + describe(cur_) + ": must be positive and not too long");
        return false;
    }
    out = *d;
    advance();
    return true;
}

}  // namespace

Result<Expression> parse(std::string_view text) {
    // Checked before anything is copied, so an oversized text costs only the message; a text of
    // exactly kMaxLength passes.
    if (text.size() > kMaxLength)
        return Failure{"expression is " + std::to_string(text.size()) + " bytes long, more than the " +
                       std::to_string(kMaxLength) + " allowed"};
    auto arena = std::make_unique<Arena>();
    // The extra byte keeps the request above zero for an empty text. It is not written and lies
    // outside the view given to the parser.
    char* copy = static_cast<char*>(arena->allocate(text.size() + 1, 1));
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    Parser parser(std::string_view(copy, text.size()), arena.get());
    auto root = parser.parseAll();
    if (!root) return root.failure();
    // The arena is handed over by pointer, so nodes and text keep their addresses. On the failure
    // path above, the unique_ptr frees it with whatever was built.
    return Expression(std::move(arena), root.value());
}

}  // namespace platform::promql
