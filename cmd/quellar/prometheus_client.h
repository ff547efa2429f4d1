#pragma once
// The backend API client: where Prometheus lives and how to reach it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/budget/answer_budget.h"
#include "platform/httpclient/http_client.h"
#include "platform/httpclient/request_origin.h"
#include "platform/url/base_url.h"

namespace quellar {

// The API paths queried at Prometheus, as the routes that relay to them are named.
inline constexpr std::array<std::string_view, 2> kQueryApiPaths = {"/api/v1/query", "/api/v1/query_range"};

struct PrometheusClient {
    platform::url::BaseUrl baseUrl;
    // The base URL's origin, parsed once for every query's request; none
    // when the client could not request it (each query then fails as an
    // exchange with the whole URL does).
    std::optional<platform::httpclient::RequestOrigin> origin;
    platform::httpclient::HttpClient http;
    // Each of kQueryApiPaths joined with the base URL once: the target that
    // goes on the request line when there is an origin, else the whole URL.
    std::vector<std::pair<std::string_view, std::string>> joinedPaths = {};

    // `apiPath` joined with the base URL as above, with room for `spare`
    // bytes more.
    std::string joined(std::string_view apiPath, std::size_t spare) const;
};

// Fails with the URL parser's message when "http://" + address is not a URL.
// Answers take their room from `answers`, which outlives every exchange and
// reply of the client.
platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address,
                                                       platform::budget::AnswerBudget& answers);

}  // namespace quellar
