/*
 * Keeps one server in a static pointer that all derived suites share, so each suite has to release
 * it in TearDownTestSuite. A suite that needs server arguments hides SetUpTestSuite with its own
 * and calls startServer there.
 */
#pragma once
// A test suite whose tests share one stand-in server, made once per suite.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/httpclient/stand_in_server.h"

namespace platform::httpclient::test_support {

class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startServer(); }
    static void TearDownTestSuite() { stopAll(); }
    void SetUp() override {
        // A fatal failure here skips the test body, so server() is not called on a null pointer.
        ASSERT_NE(server_, nullptr) << "the stand-in server was not made";
        ASSERT_TRUE(server_->running()) << "stand-in server did not start";
    }

    static void startServer(std::vector<std::string> args = {}) {
        server_ = std::make_unique<StandInServer>(std::move(args));
    }
    static void stopAll() { server_.reset(); }
    static const StandInServer& server() { return *server_; }

private:
    static inline std::unique_ptr<StandInServer> server_;
};

}  // namespace platform::httpclient::test_support
