/*
 * Builds the values of log pairs. Failures, severities and timestamps become strings and pass
 * through text, so they share its quoting rules, including the quotes around a message that reads
 * null.
 */
#include "platform/logfmt/value.h"

#include "platform/logfmt/timestamp.h"

namespace platform::logfmt {

Value text(std::string_view content) { return Value(Value::Kind::text, content); }
Value bytes(std::string_view content) { return Value(Value::Kind::bytes, content); }
Value absent() { return Value(Value::Kind::absent, {}); }
Value failure(const Failure& cause) { return text(cause.message); }
Value severity(Severity level) { return text(name(level)); }
Value timestamp(std::chrono::system_clock::time_point time) { return text(formatTimestamp(time)); }

}  // namespace platform::logfmt
