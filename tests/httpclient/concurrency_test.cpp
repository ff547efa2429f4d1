// Many exchanges at once: on one io_context, on several io_contexts on their
// own threads sharing one client (on both transports), with cancellations
// arriving from other threads while other transfers run, and with contexts
// ending while exchanges are under way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/httpclient/curl_global.h"
#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::platform::httpclient::test_support::spawnExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Outcome = std::optional<platform::Result<ClientResponse>>;

class ConcurrencyTest : public test_support::StandInSuite {
protected:

    // Starts `count` slow exchanges on `io`, each tagged with its own id.
    static void spawnSlow(asio::io_context& io, const HttpClient& client, std::vector<Outcome>& outcomes,
                          const std::string& tag) {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            spawnExchange(io, client,
                          {"GET", server().urlA("/slow?ms=150&id=" + tag + std::to_string(i)), {}, {}},
                          outcomes[i]);
        }
    }

    static void expectSlowReplies(const std::vector<Outcome>& outcomes, const std::string& tag) {
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_TRUE(outcomes[i].has_value()) << tag << i;
            ASSERT_TRUE(outcomes[i]->ok()) << tag << i << ": " << outcomes[i]->error();
            EXPECT_EQ(outcomes[i]->value().body, "slow " + tag + std::to_string(i));
        }
    }

};

TEST_F(ConcurrencyTest, ManyTransfersOnOneContextEachGetTheirOwnReply) {
    const HttpClient client(backendClientConfig());
    asio::io_context io;
    std::vector<Outcome> outcomes(24);
    spawnSlow(io, client, outcomes, "one-");
    io.run();
    expectSlowReplies(outcomes, "one-");
}

TEST_F(ConcurrencyTest, OneClientSharedByContextsOnSeveralThreads) {
    for (const auto& config : {validationClientConfig(), backendClientConfig()}) {
        const HttpClient client(config);
        constexpr int kThreads = 3;
        std::vector<std::vector<Outcome>> outcomes(kThreads, std::vector<Outcome>(8));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                asio::io_context io;
                // Two rounds, so the second reuses the pooled connections.
                for (int round = 0; round < 2; ++round) {
                    std::vector<Outcome> roundOutcomes(outcomes[t].size());
                    spawnSlow(io, client, roundOutcomes, "t" + std::to_string(t) + "-");
                    io.restart();
                    io.run();
                    outcomes[t] = std::move(roundOutcomes);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) expectSlowReplies(outcomes[t], "t" + std::to_string(t) + "-");
    }
}

// Contexts that go away on their own threads while exchanges are under way
// and connections sit in their pools.
TEST_F(ConcurrencyTest, ContextsEndingWithExchangesUnderWayOnSeveralThreads) {
    const HttpClient client(backendClientConfig());
    std::vector<std::thread> threads;
    std::vector<int> completed(3, 0);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io;
            std::vector<Outcome> pooled(4);
            spawnSlow(io, client, pooled, "p-");
            io.run();
            std::vector<Outcome> cut(4);
            spawnSlow(io, client, cut, "cut-");
            io.restart();
            io.run_for(std::chrono::milliseconds(20 * t));
            for (const auto& outcome : pooled) completed[t] += outcome.has_value() ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : completed) EXPECT_EQ(count, 4);
}

TEST_F(ConcurrencyTest, CancellationsFromOtherThreadsLeaveTheOtherTransfersAlone) {
    const HttpClient client(backendClientConfig());
    asio::io_context io;
    std::vector<Outcome> slow(6);
    spawnSlow(io, client, slow, "c-");
    std::vector<Cancellation> cancels(6);
    std::vector<Outcome> hung(cancels.size());
    for (std::size_t i = 0; i < hung.size(); ++i) {
        spawnExchange(io, client, {"GET", server().urlA("/hang"), {}, {}}, hung[i], cancels[i]);
    }
    std::vector<std::thread> cancellers;
    for (std::size_t i = 0; i < cancels.size(); ++i) {
        cancellers.emplace_back([cancel = cancels[i], i]() mutable {
            std::this_thread::sleep_for(50ms * static_cast<int>(i + 1));
            cancel.cancel();
        });
    }
    std::thread runner([&] { io.run(); });
    for (auto& canceller : cancellers) canceller.join();
    runner.join();

    expectSlowReplies(slow, "c-");
    for (const auto& outcome : hung) {
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_THAT(outcome->error(), HasSubstr("context canceled"));
    }
}

TEST_F(ConcurrencyTest, AContextRunByTwoThreadsStillSerialisesCurl) {
    const HttpClient client(backendClientConfig());
    asio::io_context io;
    std::vector<Outcome> outcomes(16);
    spawnSlow(io, client, outcomes, "two-");
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    expectSlowReplies(outcomes, "two-");
}

}  // namespace
}  // namespace platform::httpclient
