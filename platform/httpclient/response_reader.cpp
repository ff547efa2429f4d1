#include "platform/httpclient/response_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include "platform/httpclient/redirect.h"

namespace platform::httpclient {
namespace {

// A Content-Length above this is not trusted for reserving memory up front;
// the body still grows as it arrives. (Reserved pages cost memory only once
// written, as the body arrives within its room.)
constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;
// Below this a body grows as strings do.
constexpr std::size_t kPlainGrowth = 1024 * 1024;
// Room is asked for in steps of this, or of what the Content-Length says is
// left when that is less: a few steps for a large answer, one for a small.
constexpr std::size_t kRoomStep = 256 * 1024;

}  // namespace

ResponseReader::ResponseReader(bool replyToHead, AnswerBudget::Answer* answer, std::size_t ceiling)
    : answer_(answer), ceiling_(ceiling) {
    eager(true);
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

void ResponseReader::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) {
    if (!contentLength || *contentLength == 0) return;
    // Checked here rather than by the parser's own body limit: that one
    // fires before on_header_impl, where statuses whose body is not read go
    // by. A length past the ceiling, though, fails once the body gets there:
    // an announcement alone costs nothing.
    if (maxBody_ != 0 && maxBody_ < ceiling_ && *contentLength > maxBody_) {
        overBodyBound_ = true;
        ec = boost::beast::http::error::body_limit;
        return;
    }
    try {
        body_.reserve(static_cast<std::size_t>(std::min({*contentLength, kMaxReserve, std::uint64_t{ceiling_}})));
    } catch (...) {
        // Growing as the body arrives may still work.
    }
}

std::size_t ResponseReader::admit(std::size_t wanted) {
    if (answer_ == nullptr) return wanted;
    if (answer_->spare() >= wanted) return wanted;
    std::size_t step = kRoomStep;
    if (auto left = content_length_remaining(); left && *left < step) step = static_cast<std::size_t>(*left);
    roomWanted_ = std::max(wanted - answer_->spare(), step);
    if (answer_->tryGrow(roomWanted_)) return wanted;
    return answer_->spare();
}

void ResponseReader::grow(std::size_t more) {
    const std::size_t needed = body_.size() + more;
    if (needed <= body_.capacity()) return;
    // Growing copies the body: a large one grows to a halving of the
    // ceiling, so that the old and the new copy together never pass it.
    std::size_t next = std::max(needed, 2 * body_.capacity());
    if (next > kPlainGrowth) {
        std::size_t step = ceiling_;
        while (step / 2 >= next) step /= 2;
        next = std::max(step, needed);
    }
    body_.reserve(next);
}

std::size_t ResponseReader::on_body_impl(string_view data, error_code& ec) {
    if (maxBody_ != 0 && maxBody_ < ceiling_ && data.size() > maxBody_ - body_.size()) {
        overBodyBound_ = true;
        ec = boost::beast::http::error::body_limit;
        return 0;
    }
    if (data.size() > ceiling_ - body_.size()) {
        ec = boost::beast::http::error::body_limit;
        return 0;
    }
    const std::size_t taken = admit(data.size());
    try {
        grow(taken);
        body_.append(data.data(), taken);
    } catch (...) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
    }
    if (answer_ != nullptr) answer_->use(taken);
    if (taken < data.size()) ec = boost::beast::http::error::need_buffer;
    return taken;
}

std::size_t ResponseReader::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
    return on_body_impl(data, ec);
}

}  // namespace platform::httpclient
