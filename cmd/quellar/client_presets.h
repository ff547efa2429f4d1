#pragma once
// How the program's two outbound clients behave: the one that validates
// credentials and the one that relays queries to Prometheus.

#include <cstddef>

#include "platform/httpclient/client_config.h"

namespace quellar {

// The longest identity reply body read (1 MiB): ample for a token document.
inline constexpr std::size_t kMaxIdentityReply = 1024 * 1024;

// For Keystone and the session backend: 10 s for the whole exchange, TLS
// verified against the system's authorities (SSL_CERT_FILE / SSL_CERT_DIR
// each taking the place of the system's file / directory), always direct,
// credentials not carried to another origin, connections kept alive, reply
// bodies read up to kMaxIdentityReply.
platform::httpclient::ClientConfig validationClientConfig();

// For Prometheus: no overall limit (the caller's
// request bounds it), 30 s to connect, TCP keep-alive every 30 s, proxy from
// the environment (read now). Its answers are bounded by the answer budget
// the client is given (NewPrometheusClient), not by a body limit.
platform::httpclient::ClientConfig backendClientConfig();

}  // namespace quellar
