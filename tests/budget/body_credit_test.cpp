// A worker's credit from the body budget: served from the credit while the
// budget is far from full, with the budget's bound unchanged; given back
// when anyone waits, so that it never overtakes a waiter nor keeps one
// waiting; and sound with workers on two threads.

#include "platform/budget/body_credit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::budget {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kCapacity = 1024 * 1024;

TEST(BodyCredit, RequestsFarFromTheLimitAreServedFromTheWorkersCredit) {
    BodyBudget budget(kCapacity);
    asio::io_context context;
    BodyCredit credit(budget, context);
    Lease first = credit.tryAcquire(1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(budget.available(), kCapacity - credit.chunk()) << "one chunk taken from the budget";
    std::vector<Lease> more;
    for (int i = 0; i < 3; ++i) more.push_back(credit.tryAcquire(1000));
    EXPECT_EQ(budget.available(), kCapacity - credit.chunk()) << "later requests do not touch the budget";
    EXPECT_EQ(credit.held(), credit.chunk() - 4000);
    first.reset();
    more.clear();
    EXPECT_EQ(credit.held(), credit.chunk()) << "given back to the credit";
    credit.close();
    EXPECT_EQ(budget.available(), kCapacity) << "and to the budget when the credit closes";
}

TEST(BodyCredit, NearTheLimitRequestsTakeFromTheBudgetItself) {
    BodyBudget budget(kCapacity);
    asio::io_context context;
    BodyCredit credit(budget, context);
    Lease half = budget.tryAcquire(kCapacity / 2);
    Lease lease = credit.tryAcquire(1000);
    ASSERT_TRUE(lease);
    EXPECT_EQ(credit.held(), 0u) << "no credit past half the budget";
    EXPECT_EQ(budget.available(), kCapacity / 2 - 1000);
    Lease rest = credit.tryAcquire(kCapacity / 2 - 1000);
    EXPECT_TRUE(rest) << "the whole budget is still there to take";
    EXPECT_FALSE(credit.tryAcquire(1)) << "and no byte beyond it";
}

TEST(BodyCredit, AWaiterGetsTheCreditBackAndIsNeverOvertakenByIt) {
    BodyBudget budget(kCapacity);
    asio::io_context worker;  // the credit's
    asio::io_context other;   // the waiter's
    BodyCredit credit(budget, worker);
    Lease small = credit.tryAcquire(1000);
    ASSERT_TRUE(small);
    Lease most = budget.tryAcquire(budget.available());
    ASSERT_TRUE(most);
    std::optional<bool> granted;
    Lease waited;
    budget.acquire(credit.chunk(), asio::bind_executor(other, [&](bool ok, Lease lease) {
                       granted = ok;
                       waited = std::move(lease);
                   }));
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_FALSE(credit.tryAcquire(10)) << "a worker's credit does not overtake a waiter";
    worker.poll();  // the worker gives back what it does not lease
    EXPECT_EQ(credit.held(), 0u);
    other.poll();
    EXPECT_FALSE(granted) << "1000 bytes are still leased from the credit";
    small.reset();  // returned to the budget at once: someone waits
    other.restart();
    other.poll();
    ASSERT_TRUE(granted.has_value());
    EXPECT_TRUE(*granted);
    EXPECT_EQ(waited.bytes(), credit.chunk());
}

// Two tenants on two workers: the hostile one leases bodies until the
// budget is spent and keeps them; the honest one's body waits. Each byte the
// hostile tenant gives back reaches the honest one's wait, none of it is
// kept in the hostile worker's credit, and the hostile tenant never held
// more than the budget.
TEST(BodyCredit, AHostileTenantsWorkerKeepsNoCreditFromAnHonestWaiter) {
    BodyBudget budget(kCapacity);
    asio::io_context hostileWorker;
    asio::io_context honestWorker;
    BodyCredit hostile(budget, hostileWorker);
    BodyCredit honest(budget, honestWorker);
    std::vector<Lease> hoard;
    std::size_t hoarded = 0;
    while (Lease lease = hostile.tryAcquire(2000)) {
        hoarded += lease.bytes();
        hoard.push_back(std::move(lease));
    }
    EXPECT_LE(hoarded, kCapacity);
    EXPECT_GE(hoarded + 2000 + hostile.held(), kCapacity - honest.held()) << "the budget is spent";
    std::optional<bool> granted;
    Lease body;
    ASSERT_FALSE(honest.tryAcquire(2000));
    honest.acquire(2000, asio::bind_executor(honestWorker, [&](bool ok, Lease lease) {
                       granted = ok;
                       body = std::move(lease);
                   }));
    hostileWorker.poll();  // asked for its credit
    EXPECT_EQ(hostile.held(), 0u);
    hoard.pop_back();      // one body given back
    honestWorker.poll();
    ASSERT_TRUE(granted.has_value()) << "the bytes given back reached the waiter";
    EXPECT_EQ(body.bytes(), 2000u);
    EXPECT_FALSE(hostile.tryAcquire(2000)) << "and no other body fits for the hostile tenant";
}

// Two workers, each with its own context and credit, lease bodies of
// assorted sizes, now and then one larger than a chunk that may have to
// wait; nothing they hold together ever exceeds the budget, every wait is
// served, and all of it comes back.
TEST(BodyCredit, TwoWorkersShareTheBudgetWithinItsBound) {
    constexpr std::size_t capacity = 64 * 1024;
    BodyBudget budget(capacity);
    std::atomic<std::size_t> leased{0};
    std::atomic<std::size_t> peak{0};
    auto worker = [&](unsigned seed) {
        std::optional<BodyCredit> credit;  // outlives the context, closed before it goes
        asio::io_context context;
        credit.emplace(budget, context);
        auto note = [&](const Lease& lease) {
            const std::size_t now = leased.fetch_add(lease.bytes()) + lease.bytes();
            std::size_t seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
        };
        auto drop = [&](std::vector<Lease>& held) {
            for (auto& lease : held) leased.fetch_sub(lease.bytes());
            held.clear();
        };
        std::vector<Lease> held;
        unsigned state = seed;
        for (int i = 0; i < 3000; ++i) {
            state = state * 1103515245u + 12345u;
            const std::size_t bytes = (i % 50 == 0) ? capacity / 3 : 100 + (state >> 16) % 2000;
            if (Lease lease = credit->tryAcquire(bytes)) {
                note(lease);
                held.push_back(std::move(lease));
            } else {
                // Waits holding nothing, as a request does.
                drop(held);
                std::optional<Lease> got;
                credit->acquire(bytes, asio::bind_executor(context, [&](bool, Lease lease) { got = std::move(lease); }));
                while (!got) context.run_one();
                context.restart();
                note(*got);
                held.push_back(std::move(*got));
            }
            if (held.size() > 4) drop(held);
            context.poll();  // the worker's turn for what was posted to it
            context.restart();
        }
        drop(held);
        credit->close();
    };
    std::thread a(worker, 1u);
    std::thread b(worker, 2u);
    a.join();
    b.join();
    EXPECT_LE(peak.load(), capacity);
    EXPECT_EQ(leased.load(), 0u);
    EXPECT_EQ(budget.available(), capacity);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace platform::budget
