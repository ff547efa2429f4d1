#include "platform/httpclient/response_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include "platform/httpclient/redirect.h"

namespace platform::httpclient {
namespace {

// Room for the header of any reply a backend sends; beyond it the exchange
// fails rather than buffering without end.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// A Content-Length above this is not trusted for reserving memory up front;
// the body still grows as it arrives.
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;

}  // namespace

ResponseReader::ResponseReader(bool replyToHead) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the whole body, however large
    if (replyToHead) skip(true);
}

void ResponseReader::on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) {
    ec = boost::beast::http::error::bad_version;
}

void ResponseReader::on_response_impl(int code, string_view, int version, error_code&) {
    status_ = code;
    version_ = version;
}

void ResponseReader::on_field_impl(field name, string_view, string_view value, error_code&) {
    if (name == field::location && location_.empty() && isFollowedRedirect(status_)) {
        location_.assign(value.data(), value.size());
    }
}

void ResponseReader::on_header_impl(error_code& ec) {
    // Interim replies go by; a followed redirect's body is read so that its
    // connection stays usable.
    if (bodyOnlyForStatus_ == 0 || status_ < 200 || status_ == bodyOnlyForStatus_) return;
    if (isFollowedRedirect(status_) && !location_.empty()) return;
    bodySkipped_ = true;
    ec = boost::asio::error::operation_aborted;
}

void ResponseReader::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code&) {
    if (!contentLength || *contentLength == 0) return;
    try {
        body_.reserve(static_cast<std::size_t>(std::min(*contentLength, kMaxReserve)));
    } catch (...) {
        // Growing as the body arrives may still work.
    }
}

std::size_t ResponseReader::on_body_impl(string_view data, error_code& ec) {
    try {
        body_.append(data.data(), data.size());
    } catch (...) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
    }
    return data.size();
}

std::size_t ResponseReader::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
    return on_body_impl(data, ec);
}

}  // namespace platform::httpclient
