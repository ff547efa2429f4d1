/*
 * Gathers the URL's query, a form-encoded POST body and multipart fields into one set stored in
 * the request, and answers lookups from it. Until parseParams has succeeded, the lookups see an
 * empty set. rawFormOrUrlValue finds the encoded view, which formOrUrlValue and formOrUrlFlag
 * decode; formValue adds the multipart fields as a last resort.
 */
#include "cmd/quellar/form_values.h"

#include <numeric>
#include <utility>

#include "platform/http/multipart.h"
#include "platform/strconv/parse_bool.h"

namespace quellar {
namespace {

using platform::url::ParamsParsed;

// A form body that is incomplete or over the bound is passed over without a failure, so the URL's
// parameters still count.
bool isFormBody(const platform::http::Request& r) {
    return r.method == "POST" && r.mediaType() == "application/x-www-form-urlencoded" && r.bodyComplete &&
           r.body.size() <= kMaxFormBody;
}

platform::Status refusal(ParamsParsed parsed) {
    if (parsed == ParamsParsed::tooMany) {
        return platform::Failure{"the request carries more than " + std::to_string(kMaxParams) + " parameters"};
    }
    return platform::Failure{"the request's parameters hold more than " + std::to_string(kMaxParamBytes) +
                             " bytes"};
}

}  // namespace

platform::Status parseParams(platform::http::Request& r) {
    // Set only by an earlier success; after a refusal it is still unset and a further call parses
    // again.
    if (r.form) return platform::okStatus();
    const platform::url::ParamBounds bounds{kMaxParams, kMaxParamBytes};
    // One tally runs through both parses, so 600 parameters in the URL and 500 in the body are
    // refused together.
    platform::url::ParamTally tally;
    // Into the room the connection's previous request left, emptied.
    platform::http::FormParams form = std::exchange(r.formRoom, {});
    auto parsed = platform::url::parseParamViews(r.rawQuery, bounds, tally, form.url);
    if (parsed == ParamsParsed::ok && isFormBody(r)) {
        parsed = platform::url::parseParamViews(r.body, bounds, tally, form.body);
    }
    if (parsed == ParamsParsed::ok && r.mediaType() == "multipart/form-data") {
        // The parts get what the URL left of the bound: after 990 parameters, 10 parts.
        auto split = platform::http::multipartParts(r, kMaxParams - tally.params);
        if (split.tooMany) parsed = ParamsParsed::tooMany;
        const std::size_t content = std::accumulate(split.parts.begin(), split.parts.end(), std::size_t{0},
                                                    [](std::size_t n, const auto& p) { return n + p.content.size(); });
        // Checked after the count, so a request over both bounds is refused for its size.
        if (tally.decodedBytes + content > kMaxParamBytes) parsed = ParamsParsed::tooLarge;
        form.parts = std::move(split.parts);
    }
    // Leaves before r.form is set: a refused request shows no parameters rather than some of them.
    if (parsed != ParamsParsed::ok) return refusal(parsed);
    r.form = std::move(form);
    return platform::okStatus();
}

const platform::http::FormParams& paramsOf(const platform::http::Request& r) {
    // Static, so the reference returned outlives the call.
    static const platform::http::FormParams kNone;
    return r.form ? *r.form : kNone;
}

std::optional<std::string_view> rawFormOrUrlValue(const platform::http::Request& r, std::string_view name) {
    const auto& form = paramsOf(r);
    if (auto v = platform::url::firstRawValue(form.body, name)) return v;
    return platform::url::firstRawValue(form.url, name);
}

std::optional<std::string> formOrUrlValue(const platform::http::Request& r, std::string_view name) {
    auto raw = rawFormOrUrlValue(r, name);
    return raw ? std::optional<std::string>(platform::url::formDecoded(*raw)) : std::nullopt;
}

bool formOrUrlFlag(const platform::http::Request& r, std::string_view name) {
    // "TRUE" written with every byte escaped is the longest way to say true.
    constexpr std::size_t kLongestTrue = 3 * 4;
    auto raw = rawFormOrUrlValue(r, name);
    if (!raw || raw->size() > kLongestTrue) return false;
    return platform::strconv::parseBool(platform::url::formDecoded(*raw)).value_or(false);
}

std::optional<std::string_view> multipartValue(const platform::http::Request& r, std::string_view name) {
    return platform::http::multipartField(paramsOf(r).parts, name);
}

std::optional<std::string> formValue(const platform::http::Request& r, std::string_view name) {
    if (auto v = formOrUrlValue(r, name)) return v;
    auto part = multipartValue(r, name);
    // A part's content is copied without form decoding, so a "+" in it stays a "+".
    return part ? std::optional<std::string>(*part) : std::nullopt;
}

}  // namespace quellar
