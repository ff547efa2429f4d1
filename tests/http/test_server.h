#pragma once
// A Server on an ephemeral loopback port, served on a background thread for
// the lifetime of a test.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>

#include "platform/http/server.h"

namespace platform::http::testing {

// The bounds the tests' request sizes are chosen around, set here rather
// than taken from the defaults, which may move.
inline constexpr std::size_t kTestMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kTestMaxPipelinedBytes = 64 * 1024;

// What a test's server runs with unless the test changes a field.
inline ServerOptions testOptions(unsigned threads = 2) {
    return ServerOptions{
        .threads = threads,
        .maxHeaderBytes = kTestMaxHeaderBytes,
        .maxPipelinedBytes = kTestMaxPipelinedBytes,
    };
}

class TestServer {
public:
    explicit TestServer(Handler handler, ServerOptions options = testOptions()) {
        auto server = Server::listen("127.0.0.1:0", std::move(handler), options);
        if (!server) {
            ADD_FAILURE() << server.error();
            return;
        }
        server_ = std::move(server.value());
        thread_ = std::thread([this] { served_ = server_->serve(); });
    }
    ~TestServer() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        EXPECT_TRUE(served_.ok()) << served_.error();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return server_ ? server_->port() : 0; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    platform::Status served_ = platform::okStatus();
};

}  // namespace platform::http::testing
