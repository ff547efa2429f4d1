/*
 * Maps a failed header read to its reply status, and decides whether a header that was read whole
 * can be served. For the latter, servable splits the target and calls framingSound, which folds
 * all Transfer-Encoding fields into one final coding with the help of lastCoding.
 */
#include "platform/http/header_checks.h"

#include <string_view>

#include "platform/http/ascii.h"
#include "platform/http/target.h"

namespace platform::http {

namespace {

// The last coding named in a Transfer-Encoding value, without parameters;
// empty when the value names none.
std::string_view lastCoding(std::string_view value) {
    std::string_view last;
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto element = ascii::trim(value.substr(0, comma));
        element = ascii::trim(element.substr(0, element.find(';')));
        // Empty elements are skipped, so "gzip, chunked;q=1, " yields "chunked".
        if (!element.empty()) last = element;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return last;
}

}  // namespace

bool framingSound(const Request& request) {
    int hosts = 0;
    bool transferEncoded = false;
    std::string_view finalCoding;
    for (const auto& [name, value] : request.headers) {
        if (ascii::iequals(name, "Host")) {
            if (++hosts > 1) return false;
        } else if (ascii::iequals(name, "Transfer-Encoding")) {
            // Several fields make one list, in order.
            transferEncoded = true;
            // A field naming no coding keeps the earlier one; "chunked" followed by a "gzip" field
            // ends as "gzip" and is refused.
            if (auto coding = lastCoding(value); !coding.empty()) finalCoding = coding;
        }
    }
    // A Transfer-Encoding without any coding leaves finalCoding empty, which fails here too.
    return !transferEncoded || ascii::iequals(finalCoding, "chunked");
}

unsigned rejection(HeaderOutcome outcome) {
    switch (outcome) {
        case HeaderOutcome::malformed: return 400;
        case HeaderOutcome::tooLarge: return 431;
        case HeaderOutcome::timedOut: return 408;
        case HeaderOutcome::complete:
        case HeaderOutcome::ended:
        case HeaderOutcome::idle: break;
    }
    return 0;
}

bool servable(Request& request, unsigned version) {
    auto target = splitTarget(request.target);
    // HTTP/1.0 may omit Host, but framingSound refuses a repeated one in either version.
    const bool hostMissing = version >= 11 && !request.header("Host");
    if (!target || hostMissing || !framingSound(request)) return false;
    request.path.assign(target->path);
    request.rawQuery.assign(target->rawQuery);
    // The path is compared after the split, so it must be assigned first.
    return request.path != "*" || request.method == "OPTIONS";
}

}  // namespace platform::http
