#pragma once
// How much of its peers the proxy lets callers hold at once.

#include <cstddef>

namespace quellar {

// Queries of one restriction (a project; unrestricted callers are one of
// their own) in flight at Prometheus at once; further ones wait in line in
// the proxy. Prometheus runs 20 queries at once by default
// (--query.max-concurrency) and queues the rest: with 15, one project
// alone always leaves a quarter of it to the others, and a dashboard's
// burst of 30 queries still goes through in the two rounds Prometheus
// itself would take.
inline constexpr std::size_t kQueriesInFlightPerProject = 15;

// Validations in flight at the identity service at once, all callers
// together (callers of one credential share one validation); further ones
// wait in line. Far above what honest traffic needs (a validation is cached
// for the cache TTL), and it keeps a flood of made-up tokens from opening
// thousands of connections to the identity service.
inline constexpr std::size_t kValidationsInFlight = 64;

}  // namespace quellar
