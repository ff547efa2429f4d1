#include "platform/httpclient/tls_context.h"

#include <openssl/x509.h>

#include "platform/httpclient/tls_session.h"

namespace platform::httpclient {

namespace ssl = boost::asio::ssl;

platform::Result<std::unique_ptr<ssl::context>> makeTlsContext(const ClientConfig& config) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    // Sessions are kept per origin by the pool, not in the context.
    TlsSessionHolder::reportSessionsOf(context->native_handle());
    if (!config.verifyTls) {
        context->set_verify_mode(ssl::verify_none, ec);
        return context;
    }
    context->set_verify_mode(ssl::verify_peer, ec);
    // A configured file takes the place of the system's bundle only, a
    // configured directory that of the system's directory only: with just
    // one of them named, the system's authorities stay trusted through the
    // other, as operators have been told. A system location that is missing
    // is no failure (a machine without a bundle trusts what it is given).
    if (!config.caFile.empty()) {
        context->load_verify_file(config.caFile, ec);
        if (ec) return platform::Failure{"SSL: cannot load " + config.caFile + ": " + ec.message()};
    } else {
        context->load_verify_file(X509_get_default_cert_file(), ec);
    }
    if (!config.caDir.empty()) {
        context->add_verify_path(config.caDir, ec);
        if (ec) return platform::Failure{"SSL: cannot use " + config.caDir + ": " + ec.message()};
    } else {
        context->add_verify_path(X509_get_default_cert_dir(), ec);
    }
    return context;
}

}  // namespace platform::httpclient
