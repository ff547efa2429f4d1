#pragma once
// A test suite whose tests share one curl initialisation and one stand-in
// server, both made once per suite.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/httpclient/curl_global.h"
#include "tests/httpclient/stand_in_server.h"

namespace platform::httpclient::test_support {

class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        startCurl();
        startServer();
    }
    static void TearDownTestSuite() { stopAll(); }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "the stand-in server was not made";
        ASSERT_TRUE(server_->running()) << "stand-in server did not start";
    }

    static void startCurl() { curl_ = std::make_unique<CurlGlobal>(); }
    static void startServer(std::vector<std::string> args = {}) {
        server_ = std::make_unique<StandInServer>(std::move(args));
    }
    static void stopAll() {
        server_.reset();
        curl_.reset();
    }
    static const StandInServer& server() { return *server_; }

private:
    static inline std::unique_ptr<CurlGlobal> curl_;
    static inline std::unique_ptr<StandInServer> server_;
};

}  // namespace platform::httpclient::test_support
