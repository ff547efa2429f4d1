#include "cmd/quellar/prometheus_client.h"

#include "cmd/quellar/client_presets.h"

namespace quellar {

platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address,
                                                       platform::budget::AnswerBudget& answers) {
    auto base = platform::url::parseBaseUrl("http://" + std::string(address));
    if (!base) return base.failure();
    return PrometheusClient{std::move(base).value(),
                            platform::httpclient::HttpClient(backendClientConfig(), &answers)};
}

}  // namespace quellar
