#pragma once
// Encoding of records as logfmt lines.

#include <span>
#include <string>
#include <string_view>

#include "platform/logfmt/value.h"

namespace platform::logfmt {

// Appends the key without blanks, control characters, "=", double quotes,
// U+FFFD and undecodable bytes, so that a key can never break the line apart.
void appendKey(std::string& out, std::string_view key);

// Appends the value bare or in its quoted form, whichever it needs.
void appendValue(std::string& out, const Value& value);

// Appends key=value pairs separated by single blanks (no newline).
void appendFields(std::string& out, std::span<const Field> fields);

}  // namespace platform::logfmt
