#pragma once
// The functions an expression may call, with their argument and result types.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/promql/ast.h"

namespace platform::promql {

struct Function {
    std::string_view name;
    std::array<ValueType, 5> argTypes{};
    std::uint8_t argCount = 0;  // entries of argTypes in use
    // 0: exactly argCount arguments; n > 0: the last n may be left out;
    // -1: the last may be left out or repeated any number of times.
    std::int8_t variadic = 0;
    ValueType returnType = ValueType::InstantVector;
};

// Case-sensitive lookup; nullptr for a name outside the table.
const Function* findFunction(std::string_view name);

}  // namespace platform::promql
