#pragma once
// The backend API client: where Prometheus lives and how to reach it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/budget/answer_budget.h"
#include "platform/httpclient/http_client.h"
#include "platform/httpclient/request_origin.h"
#include "platform/url/base_url.h"

namespace quellar {

struct PrometheusClient {
    platform::url::BaseUrl baseUrl;
    // The base URL's origin, parsed once for every query's request; none
    // when the client could not request it (each query then fails as an
    // exchange with the whole URL does).
    std::optional<platform::httpclient::RequestOrigin> origin;
    platform::httpclient::HttpClient http;
};

// Fails with the URL parser's message when "http://" + address is not a URL.
// Answers take their room from `answers`, which outlives every exchange and
// reply of the client.
platform::Result<PrometheusClient> NewPrometheusClient(std::string_view address,
                                                       platform::budget::AnswerBudget& answers);

}  // namespace quellar
