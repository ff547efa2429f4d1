/*
 * Maps severities to their words in the log; a number cast to Severity that matches no enumerator
 * gives "unknown".
 */
#include "platform/logfmt/severity.h"

namespace platform::logfmt {

std::string_view name(Severity severity) noexcept {
    switch (severity) {
        case Severity::debug: return "debug";
        case Severity::info: return "info";
        case Severity::warn: return "warn";
        case Severity::error: return "error";
    }
    return "unknown";
}

}  // namespace platform::logfmt
