/*
 * Decides whether operators, aggregations, calls and subqueries have operands of the types they
 * accept. Each check reads the types of already built child nodes through typeOf, changes nothing,
 * and returns the first failure it meets, so the order of tests decides which message the user
 * sees. The messages are string literals, so the returned pointer is never to be freed.
 */
#include "platform/promql/typecheck.h"

#include <algorithm>

#include "platform/promql/functions.h"

namespace platform::promql {
namespace {

// Range vectors and strings fail this, which keeps them out of both binary and unary expressions.
bool scalarOrVector(ValueType t) { return t == ValueType::Scalar || t == ValueType::InstantVector; }

}  // namespace

// The operand types are settled first, so further down "not both vectors" means that at least one
// side is a scalar.
const char* checkBinary(const Binary& b, bool hasModifiers) {
    const ValueType lt = typeOf(*b.lhs);
    const ValueType rt = typeOf(*b.rhs);
    if (!scalarOrVector(lt) || !scalarOrVector(rt))
        return "binary expression must contain only scalar and instant vector types";
    if (b.returnBool && !isComparison(b.op)) return "bool modifier can only be used on comparison operators";
    const bool bothVectors = lt == ValueType::InstantVector && rt == ValueType::InstantVector;
    if (isSetOperator(b.op)) {
        if (!bothVectors) return "set operators are only allowed between instant vectors";
        // These two cardinalities are the ones grouping produces; other values pass.
        if (b.matching.card == Cardinality::ManyToOne || b.matching.card == Cardinality::OneToMany)
            return "no grouping allowed for set operators";
    }
    // 1 > 2 is refused and 1 > bool 2 accepted. With a vector on either side the modifier is
    // optional.
    if (isComparison(b.op) && lt == ValueType::Scalar && rt == ValueType::Scalar && !b.returnBool)
        return "comparisons between scalars must use the bool modifier";
    // Beside a scalar, an on() or ignoring() without labels matches nothing
    // and is dropped (the parser does); with labels it is an error.
    if (hasModifiers && !bothVectors && !b.matching.matchingLabels.empty())
        return "vector matching only allowed between instant vectors";
    // on(job) group_left(job) is refused. With ignoring the same label may stand in both lists,
    // because it then takes no part in the matching.
    if (b.matching.on) {
        for (auto inc : b.matching.include)
            if (std::find(b.matching.matchingLabels.begin(), b.matching.matchingLabels.end(), inc) !=
                b.matching.matchingLabels.end())
                return "a label must not occur in on and group clause at once";
    }
    return nullptr;
}

const char* checkUnary(const Node& operand) {
    if (!scalarOrVector(typeOf(operand)))
        return "unary expression only allowed on expressions of type scalar or instant vector";
    return nullptr;
}

const char* checkAggregation(const Aggregation& a) {
    if (typeOf(*a.expr) != ValueType::InstantVector) return "expected type instant vector in aggregation expression";
    // A null parameter passes; whether the operator needs one is not decided here.
    if (a.param != nullptr) {
        // count_values takes the name of a label, hence a string; other operators that carry a
        // parameter take a number.
        const ValueType want = a.op == AggregateOp::CountValues ? ValueType::String : ValueType::Scalar;
        if (typeOf(*a.param) != want)
            return want == ValueType::String ? "expected type string as aggregation parameter"
                                             : "expected type scalar as aggregation parameter";
    }
    return nullptr;
}

// variadic selects the rule: zero means exactly argCount arguments, a positive value is how many
// of them may be left out, and a negative one drops the upper limit.
const char* checkCallArity(const Function& f, std::size_t n) {
    if (f.variadic == 0) {
        if (n != f.argCount) return "wrong number of arguments in function call";
        return nullptr;
    }
    // With argCount 2, a variadic of 1 allows one or two arguments, while -1 allows one or more.
    const std::size_t min = f.argCount - (f.variadic > 0 ? static_cast<std::size_t>(f.variadic) : 1);
    if (n < min) return "too few arguments in function call";
    if (f.variadic > 0 && n > f.argCount) return "too many arguments in function call";
    return nullptr;
}

const char* checkCallArgument(const Function& f, std::size_t index, const Node& arg) {
    // Arguments past the declared ones, possible when there is no upper limit, are held to the
    // last declared type. With two declared types, index 5 is checked against argTypes[1].
    const ValueType want = f.argTypes[std::min<std::size_t>(index, f.argCount - 1)];
    if (typeOf(arg) != want) {
        switch (want) {
            case ValueType::Scalar: return "expected type scalar in function call argument";
            case ValueType::InstantVector: return "expected type instant vector in function call argument";
            case ValueType::RangeVector: return "expected type range vector in function call argument";
            case ValueType::String: return "expected type string in function call argument";
        }
    }
    return nullptr;
}

const char* checkSubquery(const Node& inner) {
    // The subquery itself produces the range, so an inner expression that is already a range
    // vector is refused, and so is a scalar.
    if (typeOf(inner) != ValueType::InstantVector) return "subquery is only allowed on instant vector";
    return nullptr;
}

}  // namespace platform::promql
