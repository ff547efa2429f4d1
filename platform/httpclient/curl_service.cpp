#include "platform/httpclient/curl_service.h"

namespace platform::httpclient {

CurlService::CurlService(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

CurlService::~CurlService() = default;

CurlMulti& CurlService::multiFor(boost::asio::io_context& io, const std::shared_ptr<const void>& pool) {
    std::lock_guard lock(mutex_);
    for (auto& [key, multi] : multis_) {
        if (key == pool) return *multi;
    }
    multis_.emplace_back(pool, std::make_unique<CurlMulti>(io));
    return *multis_.back().second;
}

void CurlService::shutdown() {
    // The multis go now, not in the destructor: their timers, sockets and
    // strands belong to services that are destroyed before this one (they
    // were created after it), but all of them still exist during shutdown.
    std::vector<std::unique_ptr<CurlMulti>> multis;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : multis_) multis.push_back(std::move(entry.second));
    }
    multis.clear();
}

}  // namespace platform::httpclient
