#include "cmd/quellar/prometheus_client.h"

#include "cmd/quellar/client_presets.h"

namespace quellar {

platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address,
                                                       platform::budget::AnswerBudget& answers) {
    auto base = platform::url::parseBaseUrl("http://" + std::string(address));
    if (!base) return base.failure();
    std::optional<platform::httpclient::RequestOrigin> origin;
    if (auto parsed = platform::httpclient::RequestOrigin::parse(base->origin())) origin = std::move(parsed).value();
    return PrometheusClient{std::move(base).value(), std::move(origin),
                            platform::httpclient::HttpClient(backendClientConfig(), &answers)};
}

}  // namespace quellar
