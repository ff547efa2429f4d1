#pragma once
// Reads one response for the client: status, version, whether the
// connection may be kept, the Location of a redirect, and the whole body as
// received. Other header fields are looked at by the parser but never
// stored, so a response costs no allocation beyond its body.
//
// The parser takes an interim 1xx reply for a whole message without a body:
// the caller reads on with a fresh reader until the final reply. The header
// (and the header of every interim reply) is bounded by kHeaderLimit; a
// chunk-size line and the trailer section are bounded by the room of the
// connection's read buffer (kReadRoomLimit), since the parser keeps each of
// them whole in that buffer until its end has arrived.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/budget/answer_budget.h"

namespace platform::httpclient {

using budget::AnswerBudget;

// Room for the header of any reply a backend sends; beyond it the exchange
// fails rather than buffering without end.
inline constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// Most bytes a connection's read buffer holds at once. The body passes
// through it and is taken out as it arrives; what must stay in it whole is a
// header, a chunk-size line with its extensions, or a trailer section, so a
// reply with a larger one fails instead of growing the buffer.
inline constexpr std::size_t kReadRoomLimit = kHeaderLimit;
// Most bytes one answer's body may have; a body that goes past it (one that
// never ends, or one far larger than any query answer) fails the exchange.
// With the answer budget it bounds what the process holds for answers: the
// budget plus one answer of at most this.
inline constexpr std::size_t kAnswerCeiling = 256 * 1024 * 1024;

class ResponseReader final : public boost::beast::http::basic_parser<false> {
public:
    // A reply to HEAD has no body whatever its Content-Length says. With an
    // `answer`, the body takes room from it as it arrives: when the room is
    // used up and no more is free at once, the parser stops with
    // http::error::need_buffer, the bytes it could not take left where they
    // are; the caller waits for roomWanted() more and puts them again.
    // A body beyond `ceiling` fails the read with http::error::body_limit.
    explicit ResponseReader(bool replyToHead, AnswerBudget::Answer* answer = nullptr,
                            std::size_t ceiling = kAnswerCeiling);

    std::size_t roomWanted() const { return roomWanted_; }

    int status() const { return status_; }
    int version() const { return version_; }
    // An interim reply (100 Continue, 102, 103 Early Hints, ...): the final
    // reply follows on the same connection. 101 is not one: it switches
    // protocols, which this client never asks for.
    bool interim() const { return status_ / 100 == 1 && status_ != 101; }
    std::string& body() { return body_; }
    // Set only for the statuses that are followed as redirects.
    const std::string& location() const { return location_; }

    // 0 (the default): every reply's body is read. Otherwise the read of a
    // final reply with another status, unless it is a redirect that will be
    // followed, stops as soon as its header is in: it fails, and
    // bodySkipped() is set. The body is left unread on the connection.
    void readBodyOnlyForStatus(long status) { bodyOnlyForStatus_ = status; }
    bool bodySkipped() const { return bodySkipped_; }

    // Most body bytes taken (0: unbounded); a longer body stops the read
    // with http::error::body_limit, before any byte past the bound is kept.
    void limitBody(std::size_t bytes) { maxBody_ = bytes; }
    // Whether the read stopped at that bound, which a request may take as a
    // body cut short; past the ceiling the exchange always fails.
    bool overBodyBound() const { return overBodyBound_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using field = boost::beast::http::field;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override;
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
    std::size_t on_body_impl(string_view data, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    // How many of `wanted` body bytes fit in the answer's room, asking for
    // more when they do not.
    std::size_t admit(std::size_t wanted);
    // Makes room in the body for `more` bytes without ever holding it twice
    // beyond the ceiling.
    void grow(std::size_t more);

    AnswerBudget::Answer* answer_;
    std::size_t ceiling_;
    std::size_t roomWanted_ = 0;
    int status_ = 0;
    int version_ = 0;
    std::string body_;
    std::string location_;
    long bodyOnlyForStatus_ = 0;
    bool bodySkipped_ = false;
    std::size_t maxBody_ = 0;
    bool overBodyBound_ = false;
};

}  // namespace platform::httpclient
