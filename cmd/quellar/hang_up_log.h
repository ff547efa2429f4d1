#pragma once
// The error records a caller causes by going away (its exchange with a peer
// is abandoned) are written at most once a second per kind, the next one
// written saying how many were left out.

#include <source_location>
#include <string>
#include <string_view>

#include "cmd/quellar/logging.h"
#include "platform/logfmt/record_rate.h"

namespace quellar {

inline void logHangUp(const Logger& logger, platform::logfmt::RecordRate& rate, std::string_view err,
                      std::source_location where = std::source_location::current()) {
    if (!logger.enabled(platform::logfmt::Severity::error)) return;
    auto leftOut = rate.admit();
    if (!leftOut) return;
    if (*leftOut == 0) {
        logger.error("err", platform::logfmt::text(err), where);
        return;
    }
    std::string text(err);
    text += " (";
    text += std::to_string(*leftOut);
    text += " more like it left out)";
    logger.error("err", platform::logfmt::text(text), where);
}

}  // namespace quellar
