/*
 * Maps the operator enums of the expression tree to the text they are written as, and sorts
 * operators into the groups that need different treatment. The functions keep no state, and the
 * views they return point at string literals, so they stay valid after an Expression and its arena
 * are gone.
 */
#include "platform/promql/ast.h"

namespace platform::promql {

std::string_view matchOperator(MatchKind k) {
    switch (k) {
        case MatchKind::Equal: return "=";
        case MatchKind::NotEqual: return "!=";
        case MatchKind::RegexMatch: return "=~";
        case MatchKind::RegexNoMatch: return "!~";
    }
    // Reached only by a value that is no enumerator. With no default case above, compilers that
    // check switches can report an enumerator left out.
    return "=";
}

std::string_view aggregateName(AggregateOp op) {
    switch (op) {
        case AggregateOp::Sum: return "sum";
        case AggregateOp::Avg: return "avg";
        case AggregateOp::Count: return "count";
        case AggregateOp::Min: return "min";
        case AggregateOp::Max: return "max";
        case AggregateOp::Stddev: return "stddev";
        case AggregateOp::Stdvar: return "stdvar";
        case AggregateOp::Topk: return "topk";
        case AggregateOp::Bottomk: return "bottomk";
        case AggregateOp::CountValues: return "count_values";
        case AggregateOp::Quantile: return "quantile";
    }
    return "sum";
}

// A new aggregation that takes a parameter must be added here, as the others fall through to
// false.
bool aggregateTakesParameter(AggregateOp op) {
    return op == AggregateOp::Topk || op == AggregateOp::Bottomk || op == AggregateOp::CountValues ||
           op == AggregateOp::Quantile;
}

std::string_view binaryOperator(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add: return "+";
        case BinaryOp::Sub: return "-";
        case BinaryOp::Mul: return "*";
        case BinaryOp::Div: return "/";
        case BinaryOp::Mod: return "%";
        case BinaryOp::Pow: return "^";
        case BinaryOp::Eq: return "==";
        case BinaryOp::Ne: return "!=";
        case BinaryOp::Gt: return ">";
        case BinaryOp::Lt: return "<";
        case BinaryOp::Ge: return ">=";
        case BinaryOp::Le: return "<=";
        case BinaryOp::And: return "and";
        case BinaryOp::Or: return "or";
        case BinaryOp::Unless: return "unless";
    }
    return "+";
}

// Relies on the declaration order of BinaryOp: Eq, Ne, Gt, Lt, Ge and Le stand together, so an
// enumerator placed between them would count as a comparison.
bool isComparison(BinaryOp op) {
    return op >= BinaryOp::Eq && op <= BinaryOp::Le;
}

bool isSetOperator(BinaryOp op) {
    return op == BinaryOp::And || op == BinaryOp::Or || op == BinaryOp::Unless;
}

}  // namespace platform::promql
