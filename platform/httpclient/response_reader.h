#pragma once
// Reads one response for the client: status, version, whether the
// connection may be kept, the Location of a redirect, and the whole body as
// received. Other header fields are looked at by the parser but never
// stored, so a response costs no allocation beyond its body.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

namespace platform::httpclient {

class ResponseReader final : public boost::beast::http::basic_parser<false> {
public:
    // A reply to HEAD has no body whatever its Content-Length says.
    explicit ResponseReader(bool replyToHead);

    int status() const { return status_; }
    int version() const { return version_; }
    std::string& body() { return body_; }
    // Set only for the statuses that are followed as redirects.
    const std::string& location() const { return location_; }

    // 0 (the default): every reply's body is read. Otherwise the read of a
    // final reply with another status, unless it is a redirect that will be
    // followed, stops as soon as its header is in: it fails, and
    // bodySkipped() is set. The body is left unread on the connection.
    void readBodyOnlyForStatus(long status) { bodyOnlyForStatus_ = status; }
    bool bodySkipped() const { return bodySkipped_; }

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

    int status_ = 0;
    int version_ = 0;
    std::string body_;
    std::string location_;
    long bodyOnlyForStatus_ = 0;
    bool bodySkipped_ = false;
};

}  // namespace platform::httpclient
