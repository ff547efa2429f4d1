/*
 * Builds the Prometheus client from an address and joins the query paths once, so that joined()
 * usually copies ready text.
 */
#include "cmd/quellar/prometheus_client.h"

#include "cmd/quellar/client_presets.h"

namespace quellar {

platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address,
                                                       platform::budget::AnswerBudget& answers) {
    auto base = platform::url::parseBaseUrl("http://" + std::string(address));
    if (!base) return base.failure();
    std::optional<platform::httpclient::RequestOrigin> origin;
    // A failed parse is not returned: origin stays empty and joined() then gives whole URLs.
    if (auto parsed = platform::httpclient::RequestOrigin::parse(base->origin())) origin = std::move(parsed).value();
    PrometheusClient client{std::move(base).value(), std::move(origin),
                            platform::httpclient::HttpClient(backendClientConfig(), &answers)};
    // Needs origin settled first. Each path is not in the list yet, so joined() falls through to
    // the base URL.
    for (std::string_view path : kQueryApiPaths) client.joinedPaths.emplace_back(path, client.joined(path, 0));
    return client;
}

std::string PrometheusClient::joined(std::string_view apiPath, std::size_t spare) const {
    for (const auto& [path, text] : joinedPaths) {
        if (path != apiPath) continue;
        std::string out;
        // Room for the caller's suffix, so that appending it need not reallocate.
        out.reserve(text.size() + spare);
        out.append(text);
        return out;
    }
    return origin ? baseUrl.target(apiPath, spare) : baseUrl.join(apiPath, spare);
}

}  // namespace quellar
