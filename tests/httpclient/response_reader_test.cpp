// The reply reader on its own: which replies are interim, and that an
// interim reply is a whole message without a body, so the final reply
// behind it is left for a fresh reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "platform/httpclient/response_reader.h"

namespace platform::httpclient {
namespace {

// Feeds `bytes` to `reader`; how many it took.
std::size_t feed(ResponseReader& reader, std::string_view bytes, boost::beast::error_code& ec) {
    reader.eager(true);
    return reader.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

TEST(ResponseReaderTest, InterimRepliesEndAtTheirHeaderAndLeaveTheFinalReply) {
    struct Case {
        int status;
        bool interim;
    };
    const Case cases[] = {{100, true}, {102, true}, {103, true}, {199, true}, {101, false}, {200, false}};
    for (const Case& c : cases) {
        const std::string head =
            "HTTP/1.1 " + std::to_string(c.status) + " X\r\nLink: </a>\r\nContent-Length: 5\r\n\r\n";
        // A Content-Length on a 1xx announces nothing: the final reply follows at once.
        const std::string bytes = head + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ResponseReader reader(false);
        boost::beast::error_code ec;
        const std::size_t used = feed(reader, bytes, ec);
        ASSERT_FALSE(ec) << c.status << ": " << ec.message();
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.interim(), c.interim) << c.status;
        if (c.status == 200) continue;
        EXPECT_TRUE(reader.is_done()) << c.status;
        EXPECT_EQ(used, head.size()) << c.status << ": the final reply is not taken";
        EXPECT_TRUE(reader.body().empty()) << c.status;

        ResponseReader last(false);
        feed(last, std::string_view(bytes).substr(used), ec);
        ASSERT_FALSE(ec) << c.status << ": " << ec.message();
        EXPECT_TRUE(last.is_done());
        EXPECT_EQ(last.status(), 200);
        EXPECT_EQ(last.body(), "ok");
    }
}

TEST(ResponseReaderTest, AHeaderBeyondTheLimitFails) {
    ResponseReader reader(false);
    const std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n";
    boost::beast::error_code ec;
    feed(reader, head, ec);
    EXPECT_EQ(ec, boost::beast::http::error::header_limit);
}

// A body past the ceiling fails however it is framed, also one that never
// ends; a body of exactly the ceiling is whole, and what the body holds
// never grows past the ceiling on the way.
TEST(ResponseReaderTest, ABodyBeyondTheCeilingFails) {
    constexpr std::size_t kCeiling = 4 * 1024 * 1024;
    const std::string atCeiling(kCeiling, 'z');
    auto chunked = [](std::size_t chunks) {
        std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < chunks; ++i) bytes += "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool fails;
    };
    const Case cases[] = {
        {"Content-Length past the ceiling",
         "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n" + atCeiling + "z", true},
        {"Content-Length at the ceiling", "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + atCeiling, false},
        {"chunked, never ending", chunked(kCeiling / 0x10000 + 1), true},
        {"chunked, at the ceiling", chunked(kCeiling / 0x10000) + "0\r\n\r\n", false},
        {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n" + atCeiling + "z", true},
    };
    for (const Case& c : cases) {
        ResponseReader reader(false, nullptr, kCeiling);
        boost::beast::error_code ec;
        std::string_view rest = c.bytes;
        // In reads of the size a connection makes, as the body arrives.
        while (!rest.empty() && !ec) {
            const std::size_t used = feed(reader, rest.substr(0, 64 * 1024), ec);
            if (ec == boost::beast::http::error::need_more) ec = {};
            rest.remove_prefix(used);
            if (used == 0 && !ec) break;
        }
        EXPECT_LE(reader.body().capacity(), kCeiling) << c.what;
        if (c.fails) {
            EXPECT_EQ(ec, boost::beast::http::error::body_limit) << c.what;
        } else {
            if (!reader.is_done()) reader.put_eof(ec);
            EXPECT_FALSE(ec) << c.what << ": " << ec.message();
            EXPECT_EQ(reader.body().size(), kCeiling) << c.what;
        }
    }
}

}  // namespace
}  // namespace platform::httpclient
