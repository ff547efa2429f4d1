#pragma once
// The typing rules of the operators, checked while the tree is built. Each
// returns the failure text, or nullptr when the node is well typed.

#include "platform/promql/ast.h"

namespace platform::promql {

struct Function;

const char* checkBinary(const Binary& b, bool hasModifiers);
const char* checkUnary(const Node& operand);
const char* checkAggregation(const Aggregation& a);
const char* checkCallArity(const Function& f, std::size_t argCount);
const char* checkCallArgument(const Function& f, std::size_t index, const Node& arg);
const char* checkSubquery(const Node& inner);

}  // namespace platform::promql
