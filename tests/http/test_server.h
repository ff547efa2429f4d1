/*
 * Starts an HTTP server when constructed, and on destruction stops it, joins its thread and turns
 * an error from serving into a test failure.
 */
#pragma once
// A Server on an ephemeral loopback port, served on a background thread for
// the lifetime of a test.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/http/server.h"

namespace platform::http::testing {

class TestServer {
public:
    explicit TestServer(Handler handler, ServerOptions options = ServerOptions{2, 1024 * 1024, 64 * 1024}) {
        auto server = Server::listen("127.0.0.1:0", std::move(handler), options);
        if (!server) {
            // Records a failure without throwing, so the test body still runs; server_ stays null,
            // which the destructor and port() check for.
            ADD_FAILURE() << server.error();
            return;
        }
        server_ = std::move(server.value());
        thread_ = std::thread([this] { served_ = server_->serve(); });
    }
    ~TestServer() {
        if (!server_) return;
        server_->stop();
        // The thread writes served_ without a lock, so it may be read only after this join.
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
