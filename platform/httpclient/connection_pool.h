#pragma once
// Kept-alive connections of the Beast transport. Every thread that runs an
// io_context has a pool of its own on it, so taking and giving back a
// connection touches nothing another thread touches: no lock, no hand-off.
// (A context is normally run by one thread; when several run it, each has
// its own pool and a connection simply goes back to the pool of the thread
// its exchange ended on.) Pools live exactly as long as their io_context:
// their sockets and TLS contexts are bound to it.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/httpclient/backend_connection.h"
#include "platform/httpclient/client_config.h"

namespace platform::httpclient {

// Where a connection leads: a connection is reused only for the same client
// (each client keeps its own pool), scheme, host, port and proxy.
struct OriginKey {
    bool tls = false;
    std::string_view host;
    std::string_view port;   // never empty: the scheme's default filled in
    std::string_view proxy;  // the proxy URL; empty: direct
};

class ConnectionPool {
public:
    // Most connections a pool keeps idle per client and origin. It is above
    // the number of exchanges one thread runs at once to one backend under
    // heavy load, so a steady load never reconnects; it only bounds what a
    // burst leaves behind (sockets and buffers here, and at the backend).
    static constexpr std::size_t kMaxIdlePerOrigin = 128;
    // Idle connections are not watched (that would cost a wait and its
    // cancellation per request): one the backend has closed is found out
    // when it is taken again. The one used last is taken first, so under
    // light load the oldest may never be taken; each time a connection comes
    // back, those idle longer than this are closed, so a socket the backend
    // has closed does not linger half-closed while traffic goes on.
    static constexpr std::chrono::seconds kMaxIdleAge{90};

    ConnectionPool() = default;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The idle connection used last, or null. It may have been closed by the
    // backend meanwhile; the exchange finds that out and retries.
    std::unique_ptr<BackendConnection> take(const ClientConfig* client, const OriginKey& key);
    // Keeps `connection` for the next exchange, or closes it when the
    // origin already has as many idle ones as it may keep.
    void give(const std::shared_ptr<const ClientConfig>& client, const OriginKey& key,
              std::unique_ptr<BackendConnection> connection);
    // The client's TLS context in this pool, made on first use.
    platform::Result<boost::asio::ssl::context*> tlsContext(const std::shared_ptr<const ClientConfig>& client);

    std::size_t idleCount() const;

private:
    struct Origin {
        std::shared_ptr<const ClientConfig> client;  // held, so its address names no other client
        bool tls = false;
        std::string host, port, proxy;
        std::vector<std::unique_ptr<BackendConnection>> idle;  // last used at the back
    };
    Origin* find(const ClientConfig* client, const OriginKey& key);

    std::vector<Origin> origins_;
    std::vector<std::pair<std::shared_ptr<const ClientConfig>, std::unique_ptr<boost::asio::ssl::context>>> tls_;
};

class ConnectionPoolService : public boost::asio::execution_context::service {
public:
    using key_type = ConnectionPoolService;

    explicit ConnectionPoolService(boost::asio::execution_context& context);
    ~ConnectionPoolService() override;

    // The calling thread's pool on `io`. Once a thread has used `io`, found
    // without a lock.
    static ConnectionPool& of(boost::asio::io_context& io);

private:
    std::shared_ptr<ConnectionPool> poolOfThisThread();
    void shutdown() override;

    std::mutex mutex_;  // only for a thread's first exchange on the context
    std::vector<std::pair<std::thread::id, std::shared_ptr<ConnectionPool>>> pools_;
};

}  // namespace platform::httpclient
