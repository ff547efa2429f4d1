#pragma once
// What changes while Quellar serves, all in one place. The central object is
// const once built and reaches these only through its pointer to them; each
// synchronises itself, as every worker's requests use them at once.

#include <cstdint>

#include "cmd/quellar/identity_facts.h"
#include "cmd/quellar/in_flight.h"
#include "platform/budget/slot_line.h"
#include "platform/cache/cache.h"
#include "platform/budget/answer_budget.h"
#include "platform/logfmt/record_rate.h"
#include "platform/singleflight/group.h"

namespace quellar {

struct SharedState {
    explicit SharedState(std::int64_t cacheMaxSize) : tokens(cacheMaxSize) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // What validations found (identity facts, see cacheValue), by credential
    // key, for CacheItemTTL seconds.
    platform::cache::Cache tokens;
    // Joins concurrent validations of one credential into one exchange; each
    // caller derives its own restriction from the shared identity.
    platform::singleflight::Group<identityResult> group;
    // Queries in flight at Prometheus, by restriction, and validations in
    // flight at the identity service.
    platform::budget::SlotLine queriesInFlight{kQueriesInFlightPerProject};
    platform::budget::SlotLine validationsInFlight{kValidationsInFlight};
    // How often the records of exchanges abandoned by callers that went away
    // are written, for validations and for queries.
    platform::logfmt::RecordRate validationHangUps;
    platform::logfmt::RecordRate queryHangUps;
    // The answers of Prometheus held in memory, fair by project. The
    // Prometheus client borrows it; it outlives the server, whose contexts
    // give back what their exchanges and replies hold when they go.
    platform::budget::AnswerBudget answers{platform::budget::AnswerBudget::kProcessCapacity,
                                               platform::budget::AnswerBudget::kProcessShare};
};

}  // namespace quellar
