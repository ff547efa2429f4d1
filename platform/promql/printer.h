#pragma once
// Rendering a tree as canonical expression text.

#include <string>

#include "platform/promql/ast.h"

namespace platform::promql {

std::string render(const Node& node);

// Appends the rendering to out, so a caller can reuse or pre-size the buffer.
void renderTo(std::string& out, const Node& node);

}  // namespace platform::promql
