// The per-worker sweep that starts the watches of exchanges that last: a
// watch starts once its exchange has waited a period, never for one that
// left first, and the sweep stops once nothing waits.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/pending_watches.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// An exchange waiting for its watch; notes when the watch was started.
struct Exchange {
    PendingWatches::Node node;
    PendingWatches::Clock::time_point added;
    PendingWatches::Clock::time_point startedAt;
    int starts = 0;

    Exchange() {
        node.owner = this;
        node.start = [](void* owner) {
            auto& e = *static_cast<Exchange*>(owner);
            ++e.starts;
            e.startedAt = PendingWatches::Clock::now();
        };
    }
    void add(PendingWatches& pending, boost::asio::io_context& context) {
        added = PendingWatches::Clock::now();
        pending.add(node, context.get_executor());
    }
};

// After `delay` on `context`, runs `then`.
template <typename F>
void after(boost::asio::io_context& context, std::chrono::milliseconds delay, F then) {
    auto timer = std::make_shared<boost::asio::steady_timer>(context, delay);
    timer->async_wait([timer, then](const boost::system::error_code&) { then(); });
}

TEST(PendingWatches, OnlyExchangesThatLastAPeriodAreWatchedWithinTwoPeriods) {
    boost::asio::io_context context;
    PendingWatches pending;
    const auto period = PendingWatches::kPeriod;
    struct Case {
        const char* name;
        std::chrono::milliseconds addedAfter;
        std::chrono::milliseconds leavesAfter;  // from its adding; 0: stays until watched
        bool watched;
    };
    const Case cases[] = {
        {"short, at the start", 0ms, period / 10, false},
        {"short, between two sweeps", period / 2, period / 5, false},
        {"lasts, at the start", 0ms, 0ms, true},
        {"lasts, added just after a sweep", period + period / 20, 0ms, true},
        {"lasts, added just before a sweep", period - period / 20, 0ms, true},
        {"leaves just before a period", period / 3, period * 9 / 10, false},
    };
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (const auto& c : cases) {
        exchanges.push_back(std::make_unique<Exchange>());
        Exchange* e = exchanges.back().get();
        after(context, c.addedAfter, [&pending, &context, e, leaves = c.leavesAfter] {
            e->add(pending, context);
            if (leaves.count() != 0) after(context, leaves, [&pending, e] { pending.remove(e->node); });
        });
    }
    // Returns once every timer has run out: the sweep's too, since nothing waits any more.
    context.run();
    EXPECT_EQ(pending.size(), 0u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& e = *exchanges[i];
        if (!c.watched) {
            EXPECT_EQ(e.starts, 0) << c.name;
            continue;
        }
        ASSERT_EQ(e.starts, 1) << c.name;
        EXPECT_GE(e.startedAt - e.added, period) << c.name;
        // Two periods, and room for a loaded machine.
        EXPECT_LT(e.startedAt - e.added, 2 * period + 500ms) << c.name;
    }
}

TEST(PendingWatches, ARemovedOrDestroyedExchangeIsNeverStartedAndAClosedSweepStartsNothing) {
    boost::asio::io_context context;
    PendingWatches pending;
    Exchange stays;
    {
        Exchange gone;
        gone.add(pending, context);
        stays.add(pending, context);
        Exchange again;
        again.add(pending, context);
        // Added twice: waits once, from its second adding.
        again.add(pending, context);
        EXPECT_EQ(pending.size(), 3u);
        pending.remove(gone.node);
        pending.remove(gone.node);  // a second removal changes nothing
        pending.remove(again.node);
        EXPECT_EQ(pending.size(), 1u);
    }
    context.run();
    EXPECT_EQ(stays.starts, 1);

    boost::asio::io_context other;
    PendingWatches closing;
    Exchange late;
    late.add(closing, other);
    closing.close();
    other.run();
    EXPECT_EQ(late.starts, 0);
    closing.remove(late.node);
    EXPECT_EQ(closing.size(), 0u);
}

}  // namespace
}  // namespace platform::http
