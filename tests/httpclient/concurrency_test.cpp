// Many exchanges at once: on one io_context, on several io_contexts on their
// own threads sharing one client (bounded or not), with cancellations
// arriving from other threads while other exchanges run, and with contexts
// ending while exchanges are under way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::platform::httpclient::test_support::runUntil;
using ::platform::httpclient::test_support::spawnExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::platform::httpclient::test_support::beastClientConfig;
using ::platform::httpclient::test_support::boundedClientConfig;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Outcome = std::optional<platform::Result<ClientResponse>>;

// A context run by one thread with no locking per socket operation, stricter
// than the server's workers: under TSan any socket the client touches from
// another thread (a cancellation, a pool, a context ending) shows as a race.
constexpr int kWorkerHint = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;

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

    static std::function<bool()> allDone(const std::vector<Outcome>& outcomes) {
        return [&outcomes] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.has_value(); });
        };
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
    const HttpClient client(beastClientConfig());
    asio::io_context io;
    std::vector<Outcome> outcomes(24);
    spawnSlow(io, client, outcomes, "one-");
    runUntil(io, allDone(outcomes));
    expectSlowReplies(outcomes, "one-");
}

TEST_F(ConcurrencyTest, OneClientSharedByContextsOnSeveralThreads) {
    for (const auto& config : {boundedClientConfig(), beastClientConfig()}) {
        const HttpClient client(config);
        constexpr int kThreads = 3;
        std::vector<std::vector<Outcome>> outcomes(kThreads);
        for (auto& perThread : outcomes) perThread.resize(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                asio::io_context io{kWorkerHint};
                // Two rounds, so the second reuses the pooled connections.
                for (int round = 0; round < 2; ++round) {
                    std::vector<Outcome> roundOutcomes(outcomes[t].size());
                    spawnSlow(io, client, roundOutcomes, "t" + std::to_string(t) + "-");
                    runUntil(io, allDone(roundOutcomes));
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
    const HttpClient client(beastClientConfig());
    std::vector<std::thread> threads;
    std::vector<int> completed(3, 0);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io{kWorkerHint};
            std::vector<Outcome> pooled(4);
            spawnSlow(io, client, pooled, "p-");
            runUntil(io, allDone(pooled));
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

// The context is kept too busy to look at the socket until the reply
// (250 ms) and other timers are due in one round. Once the exchange has its
// reply, nothing may stay waiting on its context: not the time limit's
// timer (10 s), not a wait on the connection back in its pool, or the
// context never runs out of work.
TEST_F(ConcurrencyTest, AFinishedExchangeLeavesNoWaitBehind) {
    const HttpClient client(boundedClientConfig());
    asio::io_context io;
    Outcome outcome;
    // The backend closes the connection after its reply, so that no pooled
    // connection's watch is left on the context either.
    spawnExchange(io, client, {"GET", server().urlA("/slow?ms=250&id=late"), {{"Connection", "close"}}, {}},
                  outcome);
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer first(io, 150ms);
    first.async_wait([&](boost::system::error_code) { std::this_thread::sleep_until(start + 230ms); });
    asio::steady_timer second(io, 160ms);
    second.async_wait([](boost::system::error_code) { std::this_thread::sleep_for(90ms); });

    io.run_for(3s);
    EXPECT_TRUE(io.stopped()) << "work was left on the context after the exchange";
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error();
    EXPECT_EQ(outcome->value().body, "slow late");
}

// The exchange's strand is kept busy from the moment its request has come
// in at the stand-in until after its reply (in one piece) has come back and
// a cancellation has arrived from another thread: what came first on the
// exchange's strand wins, so the exchange keeps its reply. (A reply in
// several pieces needs the strand between them, and the cancellation may
// then come first.)
TEST_F(ConcurrencyTest, ACancellationAfterTheReplyKeepsTheReply) {
    const HttpClient client(boundedClientConfig());
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Cancellation cancel;
    Outcome outcome;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            // A named request: g++ 12 miscopies a braced temporary passed by
            // value inside co_await.
            ClientRequest request{"GET", server().urlA("/slow?ms=200&id=kept&whole=1"), {}, {}};
            auto result = co_await client.execute(std::move(request), cancel);
            outcome.emplace(std::move(result));
        },
        [&io](std::exception_ptr e) {
            // The pooled connection's watch keeps the context busy for good.
            io.stop();
            if (e) std::rethrow_exception(e);
        });
    std::thread first([&] { io.run(); });
    std::thread second([&] { io.run(); });

    const HttpClient observer(boundedClientConfig());
    asio::io_context observing;
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        auto reply = test_support::runExchange(observing, observer, {"GET", server().urlB("/asked?id=kept"), {}, {}});
        asked = reply.ok() && reply->body == "yes";
        if (!asked) std::this_thread::sleep_for(5ms);
    }
    asio::post(strand, [] { std::this_thread::sleep_for(700ms); });
    std::this_thread::sleep_for(400ms);  // the reply is in by now (200 ms after the request)
    cancel.cancel();
    first.join();
    second.join();
    ASSERT_TRUE(asked) << "the request never reached the stand-in";
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error();
    EXPECT_EQ(outcome->value().body, "slow kept");
}

// Fires a cancellation while its io_context shuts down: after the pool
// service has closed its connections (it was made later, so it goes first)
// and before the strands give up the handlers still queued on them.
struct CancelAtShutdown : asio::execution_context::service {
    using key_type = CancelAtShutdown;
    explicit CancelAtShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}
    void shutdown() override { cancel.cancel(); }
    Cancellation cancel;
};

TEST_F(ConcurrencyTest, ACancellationDuringTeardownReachesNothingFreed) {
    const HttpClient client(boundedClientConfig());
    Outcome outcome;
    {
        asio::io_context io;
        auto strand = asio::make_strand(io);
        auto& atShutdown = asio::use_service<CancelAtShutdown>(static_cast<asio::execution_context&>(io));
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                ClientRequest request{"GET", server().urlA("/slow?ms=20&id=x"), {}, {}};
                auto result = co_await client.execute(std::move(request), atShutdown.cancel);
                outcome.emplace(std::move(result));
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        // The reply's completion waits behind this on the exchange's strand
        // until the context has stopped, so the exchange is still suspended,
        // subscribed to its cancellation, when the context goes.
        asio::steady_timer busy(strand, 10ms);
        busy.async_wait([](boost::system::error_code) { std::this_thread::sleep_for(300ms); });
        asio::steady_timer stop(io, 200ms);
        stop.async_wait([&](boost::system::error_code) { io.stop(); });
        std::thread second([&] { io.run(); });
        io.run();
        second.join();
    }
    EXPECT_FALSE(outcome.has_value()) << "the exchange is destroyed with its context, never resumed";
}

TEST_F(ConcurrencyTest, CancellationsFromOtherThreadsLeaveTheOtherTransfersAlone) {
    const HttpClient client(beastClientConfig());
    asio::io_context io{kWorkerHint};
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
    std::thread runner([&] {
        runUntil(io, [&] { return allDone(slow)() && allDone(hung)(); });
    });
    for (auto& canceller : cancellers) canceller.join();
    runner.join();

    expectSlowReplies(slow, "c-");
    for (const auto& outcome : hung) {
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_THAT(outcome->error(), HasSubstr("context canceled"));
    }
}

TEST_F(ConcurrencyTest, AContextRunByTwoThreadsServesEveryExchange) {
    const HttpClient client(beastClientConfig());
    asio::io_context io;
    std::vector<Outcome> outcomes(16);
    // Both threads run handlers, so completion is counted atomically; the
    // context is stopped once all are in (its pooled connections are work).
    std::atomic<std::size_t> finished{0};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                ClientRequest request{"GET", server().urlA("/slow?ms=150&id=two-" + std::to_string(i)), {}, {}};
                auto result = co_await client.execute(std::move(request), Cancellation::never());
                outcomes[i].emplace(std::move(result));
                if (++finished == outcomes.size()) io.stop();
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    expectSlowReplies(outcomes, "two-");
}

}  // namespace
}  // namespace platform::httpclient
