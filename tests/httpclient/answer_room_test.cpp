// The exchange reading answers within a budget: an answer larger
// than the whole budget arrives whole, an answer with no room waits (its
// backend connection unread) until room frees, and one abandoned while it
// waits ends at once holding nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/budget/answer_budget.h"
#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::platform::httpclient::test_support::beastClientConfig;
using ::platform::httpclient::test_support::idleFor;
using ::platform::httpclient::test_support::runExchange;
using ::platform::httpclient::test_support::runUntil;
using ::platform::httpclient::test_support::spawnExchange;
using ::platform::httpclient::test_support::StandInServer;
using namespace std::chrono_literals;

// More than three times the fixture's 64 KiB budget, so an answer of this size can't be held
// within it and has to go beyond.
constexpr std::size_t kAnswer = 200 * 1024;

ClientRequest chunked(const StandInServer& server, std::size_t bytes) {
    return ClientRequest{"GET", server.urlA("/chunked?n=" + std::to_string(bytes)), {}, {}};
}

// The body /chunked sends.
std::string chunkedBody(std::size_t bytes) {
    std::string body(bytes, '\0');
    // The pattern repeats every 251 bytes, which doesn't line up with power-of-two block sizes.
    // Losing a 4096-byte block would shift what follows by 80 (4096 % 251), so the comparison of
    // bodies would notice it.
    for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

// Members are destroyed in reverse order: the client first, then the context, then the budget. The
// client is given only a raw pointer to the budget, so the fixture has to keep it alive.
class AnswerRoomTest : public test_support::StandInSuite {
protected:
    AnswerRoomTest() {
        client_.emplace(beastClientConfig(), budget_.get());
    }
    // The budget outlives the context, whose queued grants go back to it.
    std::shared_ptr<AnswerBudget> budget_ = std::make_shared<AnswerBudget>(64 * 1024, 64 * 1024);
    asio::io_context io_;
    std::optional<HttpClient> client_;
};

TEST_F(AnswerRoomTest, AnAnswerLargerThanTheBudgetArrivesWhole) {
    auto reply = runExchange(io_, *client_, chunked(server(), 1 << 20));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, chunkedBody(1 << 20));
    // The lease covers exactly the body's bytes, so no spare room stays charged once the answer is
    // whole.
    EXPECT_EQ(reply->lease.bytes(), std::size_t{1} << 20);
    reply->lease.reset();
    EXPECT_EQ(budget_->used(), 0u);
    EXPECT_EQ(budget_->beyond(), 0u);
}

TEST_F(AnswerRoomTest, AnAnswerWithoutRoomWaitsUntilRoomFrees) {
    auto first = runExchange(io_, *client_, chunked(server(), kAnswer));
    ASSERT_TRUE(first.ok()) << first.error();  // beyond the budget, and held
    std::optional<platform::Result<ClientResponse>> second;
    // Spawned rather than run to its end, since this exchange can't finish until the test itself
    // releases the first lease.
    spawnExchange(io_, *client_, chunked(server(), kAnswer), second);
    idleFor(io_, 300ms);
    EXPECT_FALSE(second.has_value()) << "the second answer did not wait for room";
    // Tells an exchange held up by the budget from one that is merely slow.
    EXPECT_EQ(budget_->waiting(), 1u);

    first->lease.reset();  // the first answer has been sent
    runUntil(io_, [&] { return second.has_value(); });
    // The message checks the optional again because it is also evaluated when no outcome arrived.
    ASSERT_TRUE(second && second->ok()) << (second ? second->error() : "no outcome");
    EXPECT_EQ(second->value().body, chunkedBody(kAnswer));
}

TEST_F(AnswerRoomTest, AnAnswerAbandonedWhileItWaitsEndsAtOnceHoldingNothing) {
    auto first = runExchange(io_, *client_, chunked(server(), kAnswer));
    ASSERT_TRUE(first.ok()) << first.error();
    Cancellation cancel;
    asio::steady_timer timer(io_, 200ms);
    // The timer cancels its own copy, which reaches the exchange because copies of a Cancellation
    // share their state. It is armed beforehand, as runExchange returns only once the exchange has
    // ended.
    timer.async_wait([cancel](boost::system::error_code) mutable { cancel.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    auto abandoned = runExchange(io_, *client_, chunked(server(), kAnswer), cancel);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(abandoned.ok());
    EXPECT_THAT(abandoned.error(), ::testing::HasSubstr("context canceled"));
    EXPECT_EQ(budget_->waiting(), 0u);
    // The first answer held its lease throughout, so only the cancellation could end the wait.
    // With that lease returned, anything left in the totals would belong to the abandoned
    // exchange.
    first->lease.reset();
    EXPECT_EQ(budget_->used(), 0u);
    EXPECT_EQ(budget_->beyond(), 0u);
}

}  // namespace
}  // namespace platform::httpclient
