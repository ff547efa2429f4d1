/*
 * Turns a level's name into the set of severities to let through, and builds loggers from that
 * set. LogLevel::Set has to succeed before NewLogger gets the config, since NewLogger takes the
 * set as it stands and does not check that a level was chosen.
 */
#include "cmd/quellar/logging.h"

#include <array>
#include <utility>

#include "cmd/quellar/config.h"

namespace quellar {

using platform::logfmt::Severity;
using platform::logfmt::SeveritySet;

platform::Status LogLevel::Set(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, Severity>, 4> levels{{
        {"debug", Severity::debug},
        {"info", Severity::info},
        {"warn", Severity::warn},
        {"error", Severity::error},
    }};
    for (const auto& [name, least] : levels) {
        if (text == name) {
            // Assigned only after a match, which is what keeps the earlier level when the text is
            // unknown.
            o = SeveritySet::atLeast(least);
            s = std::string(text);
            return platform::okStatus();
        }
    }
    return platform::Failure{"unrecognized log level: " + std::string(text)};
}

std::string LogLevel::String() const { return s; }

Logger NewLogger(const Config& config) {
    // Each call makes a new writer on descriptor 2, so loggers from separate calls do not share
    // one.
    return NewLogger(config, std::make_shared<platform::logfmt::Writer>(2));
}

Logger NewLogger(const Config& config, std::shared_ptr<platform::logfmt::Writer> writer) {
    return platform::logfmt::Logger(config.LogLevel.o, std::move(writer));
}

}  // namespace quellar
