#pragma once
// The expression tree. Nodes, matcher lists and the texts they refer to all live
// in one arena owned by the Expression; dropping the Expression frees them at
// once, so destroying even a deep tree never recurses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::promql {

enum class ValueType : std::uint8_t { Scalar, InstantVector, RangeVector, String };

// Whole milliseconds; zero means "not written" for offsets and steps.
using Duration = std::int64_t;

enum class MatchKind : std::uint8_t { Equal, NotEqual, RegexMatch, RegexNoMatch };

std::string_view matchOperator(MatchKind k);

// Texts point into the owning Expression's arena (or at static storage).
struct LabelMatcher {
    MatchKind kind = MatchKind::Equal;
    std::string_view name;
    std::string_view value;
};

using MatcherList = std::pmr::vector<LabelMatcher>;
using LabelList = std::pmr::vector<std::string_view>;

struct Node;

struct VectorSelector {
    std::string_view metricName;  // empty when none was written
    Duration offset = 0;
    MatcherList matchers;
};

struct RangeSelector {
    std::string_view metricName;
    MatcherList matchers;
    Duration range = 0;
    Duration offset = 0;
};

enum class AggregateOp : std::uint8_t {
    Sum, Avg, Count, Min, Max, Stddev, Stdvar, Topk, Bottomk, CountValues, Quantile
};

std::string_view aggregateName(AggregateOp op);
bool aggregateTakesParameter(AggregateOp op);

struct Aggregation {
    AggregateOp op = AggregateOp::Sum;
    Node* expr = nullptr;
    Node* param = nullptr;  // only for topk, bottomk, count_values and quantile
    LabelList grouping;
    bool without = false;
};

enum class BinaryOp : std::uint8_t {
    Add, Sub, Mul, Div, Mod, Pow, Eq, Ne, Gt, Lt, Ge, Le, And, Or, Unless
};

std::string_view binaryOperator(BinaryOp op);
bool isComparison(BinaryOp op);
bool isSetOperator(BinaryOp op);

enum class Cardinality : std::uint8_t { OneToOne, ManyToOne, OneToMany, ManyToMany };

struct VectorMatching {
    Cardinality card = Cardinality::OneToOne;
    LabelList matchingLabels;
    bool on = false;
    LabelList include;
};

struct Binary {
    BinaryOp op = BinaryOp::Add;
    Node* lhs = nullptr;
    Node* rhs = nullptr;
    bool hasMatching = false;  // vector matching is present
    VectorMatching matching;
    bool returnBool = false;
};

struct Function;

struct Call {
    const Function* func = nullptr;
    std::pmr::vector<Node*> args;
};

struct Unary {
    bool minus = true;  // false for unary plus
    Node* operand = nullptr;
};

struct Paren {
    Node* inner = nullptr;
};

struct Subquery {
    Node* inner = nullptr;
    Duration range = 0;
    Duration step = 0;  // zero when none was written
    Duration offset = 0;
};

struct NumberLiteral {
    double value = 0;
};

struct StringLiteral {
    std::string_view value;
};

// Alternatives in the order of NodeKind.
using NodeData = std::variant<VectorSelector, RangeSelector, Aggregation, Binary, Call, Unary, Paren,
                              Subquery, NumberLiteral, StringLiteral>;

enum class NodeKind : std::uint8_t {
    VectorSelector, RangeSelector, Aggregation, Binary, Call, Unary, Paren, Subquery, Number, String
};

struct Node {
    NodeData data;
    ValueType type = ValueType::Scalar;  // result type, fixed when the node is built
    std::uint32_t depth = 1;             // levels of the subtree rooted here
    NodeKind kind() const { return static_cast<NodeKind>(data.index()); }
    template <class T> T& as() { return std::get<T>(data); }
    template <class T> const T& as() const { return std::get<T>(data); }
    template <class T> T* get() { return std::get_if<T>(&data); }
    template <class T> const T* get() const { return std::get_if<T>(&data); }
};

// The result type of a node (scalar, instant vector, range vector or string).
inline ValueType typeOf(const Node& n) { return n.type; }

// Calls f with each child of n that is present, in written order: the one
// place that knows which node kinds have children, so a walk over the tree
// handles a new kind once it is added here. f takes a Node* (a const Node*
// for a const n).
template <class N, class F>
    requires std::is_same_v<std::remove_const_t<N>, Node>
void forEachChild(N& n, F&& f) {
    using Child = std::conditional_t<std::is_const_v<N>, const Node*, Node*>;
    auto visit = [&f](Child child) {
        if (child != nullptr) f(child);
    };
    switch (n.kind()) {
        case NodeKind::Aggregation: {
            const auto& a = n.template as<Aggregation>();
            visit(a.expr);
            visit(a.param);
            return;
        }
        case NodeKind::Binary: {
            const auto& b = n.template as<Binary>();
            visit(b.lhs);
            visit(b.rhs);
            return;
        }
        case NodeKind::Call:
            for (Child arg : n.template as<Call>().args) visit(arg);
            return;
        case NodeKind::Unary: return visit(n.template as<Unary>().operand);
        case NodeKind::Paren: return visit(n.template as<Paren>().inner);
        case NodeKind::Subquery: return visit(n.template as<Subquery>().inner);
        case NodeKind::VectorSelector:
        case NodeKind::RangeSelector:
        case NodeKind::Number:
        case NodeKind::String: return;
    }
}

// Memory of one tree. The first block sits inside the arena object, so a
// typical expression costs a single heap allocation; larger ones take more
// blocks from the heap as they grow.
class Arena : public std::pmr::monotonic_buffer_resource {
public:
    static constexpr std::size_t kInlineBytes = 6 * 1024;
    // Only the address of the inline block is taken here, before it is used.
    Arena() : std::pmr::monotonic_buffer_resource(inline_, kInlineBytes) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

private:
    alignas(std::max_align_t) std::byte inline_[kInlineBytes];
};

// A parsed expression: owns the arena that holds every node and text of the tree.
class Expression {
public:
    Expression(std::unique_ptr<Arena> arena, Node* root)
        : arena_(std::move(arena)), root_(root) {}

    Node* root() { return root_; }
    const Node* root() const { return root_; }
    std::pmr::memory_resource* arena() { return arena_.get(); }

private:
    std::unique_ptr<Arena> arena_;
    Node* root_;
};

}  // namespace platform::promql
