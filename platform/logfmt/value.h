#pragma once
// The value of a pair in a log record. Every kind is kept as the text it is
// written as; what remains of the kind is whether the bare word null stands
// for the value (absent, bytes null) or must be told apart from it (text null).

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/logfmt/severity.h"

namespace platform::logfmt {

class Value {
public:
    enum class Kind { text, bytes, absent };

    Kind kind() const { return kind_; }
    const std::string& data() const { return data_; }

    friend Value text(std::string_view content);
    friend Value bytes(std::string_view content);
    friend Value absent();

private:
    Value(Kind kind, std::string_view data) : kind_(kind), data_(data) {}

    Kind kind_;
    std::string data_;
};

Value text(std::string_view content);
Value bytes(std::string_view content);
Value absent();
// An error, written as its message.
Value failure(const Failure& cause);
Value severity(Severity level);
Value timestamp(std::chrono::system_clock::time_point time);

struct Field {
    std::string_view key;
    Value value;
};

}  // namespace platform::logfmt
