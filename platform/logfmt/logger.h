#pragma once
// The structured logger: one logfmt line per record, "level", "ts" and "caller"
// first, then the record's own pairs; records outside the severity set are
// dropped. A Logger is a small value: copies share one writer, and every
// operation is const and safe to call from any number of threads.

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

#include "platform/base/result.h"
#include "platform/logfmt/severity.h"
#include "platform/logfmt/value.h"
#include "platform/logfmt/writer.h"

namespace platform::logfmt {

class Logger {
public:
    Logger(SeveritySet allowed, std::shared_ptr<Writer> writer);

    bool enabled(Severity severity) const { return allowed_.contains(severity); }

    // Each writes one record with one pair of its own. A dropped record is a
    // success; a failed write comes back as the outcome and is not retried.
    Status tryDebug(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    Status tryInfo(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    Status tryWarn(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    Status tryError(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;

    // The same for a caller that has nothing to do about a failed write (a
    // service logging as it serves): the record is lost, and serving goes on.
    void debug(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    void info(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    void warn(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;
    void error(std::string_view key, Value value, std::source_location where = std::source_location::current()) const;

    Status log(Severity severity, std::initializer_list<Field> fields,
               std::source_location where = std::source_location::current()) const;

private:
    SeveritySet allowed_;
    std::shared_ptr<Writer> writer_;
};

}  // namespace platform::logfmt
