#pragma once
// The log-level setting and the process's logger.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/logfmt/logger.h"
#include "platform/logfmt/severity.h"
#include "platform/logfmt/writer.h"

namespace quellar {

struct Config;

// The process's logger, as the rest of the program names it.
using Logger = platform::logfmt::Logger;

// The value behind --log-level: the accepted name and the severities it lets
// through (its own and every higher one). Empty until a name is accepted.
struct LogLevel {
    std::string s;
    platform::logfmt::SeveritySet o;

    // Accepts exactly "debug", "info", "warn" or "error"; anything else fails
    // with "unrecognized log level: " and the text, leaving the level unchanged.
    platform::Status Set(std::string_view text);
    std::string String() const;

    friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

// The one logger of the process, writing to standard error and letting through
// the severities of config.LogLevel. Copies share the writer; all threads may
// use it at once.
Logger NewLogger(const Config& config);
// The same, writing through the given writer.
Logger NewLogger(const Config& config, std::shared_ptr<platform::logfmt::Writer> writer);

}  // namespace quellar
