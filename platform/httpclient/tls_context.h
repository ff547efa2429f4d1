#pragma once
// The TLS settings of a client as an Asio SSL context: the peer's chain is
// verified against the system's authorities, with a configured file or
// directory of authorities in place of the system's file or directory
// respectively; the name is checked per stream. New sessions go to the
// TlsSessionHolder attached to each stream.

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"

namespace platform::httpclient {

platform::Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsContext(const ClientConfig& config);

}  // namespace platform::httpclient
