// The table of the shared lines' and budgets' keys: a key nothing holds is
// kept for its next use, a key in use never goes, and however many keys come
// and go the table stays within about twice the keys in use.

#include "platform/budget/key_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::budget {
namespace {

struct Counted : KeyEntry {
    int state = 0;
};

TEST(KeyTable, AKeyNothingHoldsIsKeptWithItsStateForItsNextUse) {
    KeyTable<Counted> table;
    Counted& first = table.use("p1");
    first.state = 7;
    table.use(first);  // a second use of a key in use counts once
    EXPECT_EQ(table.inUse(), 1u);
    table.release(first);
    table.release(first);
    EXPECT_EQ(table.inUse(), 0u);
    ASSERT_EQ(table.find("p1"), &first) << "kept";
    Counted& again = table.use("p1");
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.state, 7);
    EXPECT_EQ(table.find("p2"), nullptr);
}

TEST(KeyTable, ManyKeysComingAndGoingStayWithinTwiceTheKeysInUseAndNoneInUseGoes) {
    KeyTable<Counted> table;
    constexpr std::size_t kHeld = KeyTable<Counted>::kKeptUnused;  // in use throughout
    std::vector<Counted*> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        Counted& key = table.use("held-" + std::to_string(i));
        key.state = static_cast<int>(i);
        held.push_back(&key);
    }
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        Counted& passing = table.use("passing-" + std::to_string(i));
        table.release(passing);
        largest = std::max(largest, table.size());
    }
    EXPECT_LE(largest, 2 * kHeld + 1);
    EXPECT_EQ(table.inUse(), kHeld);
    for (std::size_t i = 0; i < kHeld; ++i) {
        ASSERT_EQ(table.find("held-" + std::to_string(i)), held[i]) << i;
        EXPECT_EQ(held[i]->state, static_cast<int>(i));
    }
}

}  // namespace
}  // namespace platform::budget
