#include "platform/httpclient/curl_service.h"

namespace platform::httpclient {

CurlService::CurlService(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

CurlService::~CurlService() {
    // Multis go before the pools they were made for.
    for (auto& entry : multis_) entry.second.reset();
}

CurlMulti& CurlService::multiFor(boost::asio::io_context& io, const std::shared_ptr<const void>& pool) {
    std::lock_guard lock(mutex_);
    for (auto& [key, multi] : multis_) {
        if (key == pool) return *multi;
    }
    multis_.emplace_back(pool, std::make_unique<CurlMulti>(io));
    return *multis_.back().second;
}

void CurlService::shutdown() {
    std::lock_guard lock(mutex_);
    for (auto& entry : multis_) entry.second->shutdown();
}

}  // namespace platform::httpclient
