#pragma once
// One request/response exchange on a curl easy handle: the handle, what the
// request needs kept alive while curl uses it, and the body received.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"
#include "platform/httpclient/completion.h"
#include "platform/httpclient/curl_handles.h"

namespace platform::httpclient {

// Spare easy handles of one pool: reusing them keeps their buffers and TLS
// session cache instead of allocating afresh for every request.
class EasyPool {
public:
    EasyPtr acquire();
    void release(EasyPtr easy) noexcept;

private:
    static constexpr std::size_t kMaxSpare = 64;
    std::mutex mutex_;
    std::vector<EasyPtr> spare_;
};

// What one request of an exchange sends.
struct HopRequest {
    std::string method;
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{0};  // 0: none
    std::string proxy;                     // "" : direct
    // 0: every reply's body is read. Otherwise a final reply with another
    // status is abandoned as soon as its header is in (a followed redirect
    // is still read).
    long readBodyOnlyForStatus = 0;
};

struct Transfer {
    Transfer(std::shared_ptr<EasyPool> pool, EasyPtr easy) : pool(std::move(pool)), easy(std::move(easy)) {}
    ~Transfer() {
        if (easy) pool->release(std::move(easy));
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<EasyPool> pool;
    EasyPtr easy;
    HopRequest request;  // kept alive while curl reads from it
    SlistPtr headerList;
    std::string body;
    bool bodyReserved = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // What the current hop's reply got to; set by curl's callbacks.
    bool locationSeen = false;    // the reply carries a Location header
    bool headerComplete = false;  // a final (not 1xx) reply's header is in
    bool bodySkipped = false;     // abandoned after its header, unread
    bool bodyWriteFailed = false; // no memory to keep the body

    // Touched only on the owning multi's strand.
    bool active = false;
    bool cancelled = false;
    Completion handler;
    boost::asio::any_io_executor waiter;  // where `handler` runs; keeps its context busy
};

// Resets the handle and sets it up for `transfer.request` under `config`.
platform::Status configure(Transfer& transfer, const ClientConfig& config);

}  // namespace platform::httpclient
