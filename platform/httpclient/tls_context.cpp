#include "platform/httpclient/tls_context.h"

namespace platform::httpclient {

namespace ssl = boost::asio::ssl;

platform::Result<std::unique_ptr<ssl::context>> makeTlsContext(const ClientConfig& config) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    if (!config.verifyTls) {
        context->set_verify_mode(ssl::verify_none, ec);
        return context;
    }
    context->set_verify_mode(ssl::verify_peer, ec);
    if (config.caFile.empty() && config.caDir.empty()) {
        context->set_default_verify_paths(ec);
        if (ec) return platform::Failure{"SSL: cannot load the system's certificate authorities: " + ec.message()};
    }
    if (!config.caFile.empty()) {
        context->load_verify_file(config.caFile, ec);
        if (ec) return platform::Failure{"SSL: cannot load " + config.caFile + ": " + ec.message()};
    }
    if (!config.caDir.empty()) {
        context->add_verify_path(config.caDir, ec);
        if (ec) return platform::Failure{"SSL: cannot use " + config.caDir + ": " + ec.message()};
    }
    return context;
}

}  // namespace platform::httpclient
