// OnCancel, the allocation-free watch on a cancellation: it fires once, at
// once on a signal that has fired, never after it is gone, and its end waits
// for a callback running on another thread so the callback may use the frame
// that holds it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/cancellation.h"

namespace platform::async {
namespace {

bool eventually(const std::function<bool()>& condition) {
    // The limit only bounds a failing test; a condition that comes true ends the wait within about
    // a millisecond. The steady clock keeps changes of the system time out of it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(OnCancel, FiresOnceWhenTheSignalFiresAndAtOnceWhenItHasFired) {
    Cancellation signal;
    int watched = 0;
    int subscribed = 0;
    auto count = [&watched]() noexcept { ++watched; };
    OnCancel<decltype(count)> first(signal, count);
    OnCancel<decltype(count)> second(signal, count);
    auto subscription = signal.subscribe([&subscribed] { ++subscribed; });
    EXPECT_EQ(watched, 0);
    signal.cancel();
    // The second call must add nothing to either count.
    signal.cancel();
    EXPECT_EQ(watched, 2) << "each watch once, beside the subscription";
    EXPECT_EQ(subscribed, 1);

    // Nothing cancels again after this, so the step from 2 to 3 comes from the constructor alone.
    OnCancel<decltype(count)> late(signal, count);
    EXPECT_EQ(watched, 3) << "a watch on a fired signal runs at once";
}

TEST(OnCancel, AWatchThatIsGoneNeverFires) {
    Cancellation signal;
    int watched = 0;
    auto count = [&watched]() noexcept { ++watched; };
    {
        OnCancel<decltype(count)> gone(signal, count);
        OnCancel<decltype(count)> alsoGone(signal, count);
    }
    // Made after the other two have ended, this watch shows that the signal still fires for those
    // that remain.
    OnCancel<decltype(count)> staying(signal, count);
    signal.cancel();
    EXPECT_EQ(watched, 1);
}

TEST(OnCancel, ACallbackMayEndItsOwnWatch) {
    Cancellation signal;
    bool ran = false;
    // An optional can be captured by reference while still empty, which gives the callback a way
    // to destroy the watch that is made from it.
    std::optional<OnCancel<std::function<void()>>> watch;
    watch.emplace(signal, [&watch, &ran] {
        ran = true;
        watch.reset();  // must not wait for itself
    });
    // Fires the callback on this thread. If ending the watch waited for the running callback, this
    // call would never return.
    signal.cancel();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(watch.has_value());
}

TEST(OnCancel, EndingAWatchWaitsForItsCallbackRunningOnAnotherThread) {
    Cancellation signal;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> callbackReturned{false};
    std::atomic<bool> watchEnded{false};
    std::atomic<bool> callbackHadReturnedWhenTheWatchEnded{false};
    auto slow = [&]() noexcept {
        // Tells the test that the callback is running, then holds it there until release is set.
        started = true;
        while (!release) std::this_thread::yield();
        callbackReturned = true;
    };
    auto watch = std::make_unique<OnCancel<decltype(slow)>>(signal, slow);

    // The captured copy shares the signal, so cancelling it fires the watch made on the original.
    std::thread canceller([signal]() mutable { signal.cancel(); });
    // The watch must not be ended before its callback runs; it would then never fire, and there
    // would be nothing to wait for.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread ender([&] {
        watch.reset();
        // Read directly after reset() returns. After the joins callbackReturned is true in either
        // case and would prove nothing.
        callbackHadReturnedWhenTheWatchEnded = callbackReturned.load();
        watchEnded = true;
    });
    // Gives the other thread time to reach reset(). Should it be slower, watchEnded is still
    // false, so the check below cannot fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(watchEnded.load()) << "the watch ended while its callback was still running";
    release = true;
    ender.join();
    canceller.join();
    EXPECT_TRUE(watchEnded.load());
    EXPECT_TRUE(callbackHadReturnedWhenTheWatchEnded.load());
}

TEST(Cancellation, UnsharedAndQuietOnlyForTheSoleHandleOfASignalThatHasNotFired) {
    Cancellation signal;
    EXPECT_TRUE(signal.unsharedAndQuiet());
    {
        Cancellation copy = signal;
        EXPECT_FALSE(signal.unsharedAndQuiet());
    }
    EXPECT_TRUE(signal.unsharedAndQuiet());
    {
        // Each holder has a block of its own and is gone before the next is tried, so the false
        // result can be put down to that one.
        auto subscription = signal.subscribe([] {});
        EXPECT_FALSE(signal.unsharedAndQuiet()) << "a subscription holds the signal";
    }
    {
        auto noop = []() noexcept {};
        OnCancel<decltype(noop)> watch(signal, noop);
        EXPECT_FALSE(signal.unsharedAndQuiet()) << "a watch holds the signal";
    }
    // Copy, subscription and watch have ended by now, which leaves the firing itself as the reason
    // for the false below.
    signal.cancel();
    EXPECT_FALSE(signal.unsharedAndQuiet());
}

}  // namespace
}  // namespace platform::async
