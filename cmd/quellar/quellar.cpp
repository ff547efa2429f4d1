/*
 * Builds the central object, but only after its Prometheus client, the one part whose failure is
 * reported here.
 */
#include "cmd/quellar/quellar.h"

#include "cmd/quellar/client_presets.h"

namespace quellar {

// Members initialise in declaration order: cfg comes first, so tokens and logger read cfg, not the
// moved-from config.
Quellar::Quellar(Config config, PrometheusClient prometheus)
    : cfg(std::move(config)),
      keystoneClient(validationClientConfig()),
      prometheusClient(std::move(prometheus)),
      tokens(cfg.CacheMaxSize),
      logger(NewLogger(cfg)) {}

platform::Result<std::unique_ptr<Quellar>> NewQuellar(Config config) {
    auto prometheus = NewPrometheusClient(config.PrometheusAddress);
    if (!prometheus) return prometheus.failure();
    return std::make_unique<Quellar>(std::move(config), std::move(prometheus).value());
}

}  // namespace quellar
