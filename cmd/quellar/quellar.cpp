/*
 * Assembles the central object, or passes on the failure to build the Prometheus client.
 */
#include "cmd/quellar/quellar.h"

#include "cmd/quellar/client_presets.h"

namespace quellar {

// The logger reads cfg because config is already moved from; cfg must stay declared before logger.
Quellar::Quellar(Config config, PrometheusClient prometheus, std::unique_ptr<SharedState> state)
    : cfg(std::move(config)),
      keystoneClient(validationClientConfig()),
      prometheusClient(std::move(prometheus)),
      logger(NewLogger(cfg)),
      shared(std::move(state)) {}

platform::Result<std::unique_ptr<const Quellar>> NewQuellar(Config config) {
    // Made first: the Prometheus client borrows its answer budget.
    auto state = std::make_unique<SharedState>(config.CacheMaxSize);
    auto prometheus = NewPrometheusClient(config.PrometheusAddress, state->answers);
    if (!prometheus) return prometheus.failure();
    // Moving the pointer leaves the SharedState where it is, so the client's reference to its
    // answers stays valid.
    return std::unique_ptr<const Quellar>(
        std::make_unique<Quellar>(std::move(config), std::move(prometheus).value(), std::move(state)));
}

}  // namespace quellar
