#include "cmd/quellar/prometheus_client.h"

namespace quellar {

platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address) {
    auto base = platform::url::parseBaseUrl("http://" + std::string(address));
    if (!base) return base.failure();
    return PrometheusClient{std::move(base).value(),
                            platform::httpclient::HttpClient(platform::httpclient::backendClientConfig())};
}

}  // namespace quellar
