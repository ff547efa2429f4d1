#pragma once
// Keeps, per io_context, one CurlMulti for each client pool that has been
// used on it. The multis live exactly as long as the io_context: they own
// sockets and timers bound to it.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/httpclient/curl_multi.h"

namespace platform::httpclient {

class CurlService : public boost::asio::execution_context::service {
public:
    using key_type = CurlService;

    explicit CurlService(boost::asio::execution_context& context);
    ~CurlService() override;
    CurlService(const CurlService&) = delete;
    CurlService& operator=(const CurlService&) = delete;

    // The multi for `pool` on `io` (the context this service belongs to),
    // made on first use. `pool` is held, so its address is never reused for
    // another pool while the context lives.
    CurlMulti& multiFor(boost::asio::io_context& io, const std::shared_ptr<const void>& pool);

private:
    void shutdown() override;

    std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<const void>, std::unique_ptr<CurlMulti>>> multis_;
};

}  // namespace platform::httpclient
