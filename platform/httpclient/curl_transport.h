#pragma once
// The exchange on libcurl's multi interface, driven by the caller's
// io_context (one multi handle per client per context).

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/async/cancellation.h"
#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"
#include "platform/httpclient/http_client.h"

namespace platform::httpclient {

boost::asio::awaitable<platform::Result<ClientResponse>> executeOnCurl(std::shared_ptr<const ClientConfig> config,
                                                                       ClientRequest request,
                                                                       platform::async::Cancellation cancel);

}  // namespace platform::httpclient
