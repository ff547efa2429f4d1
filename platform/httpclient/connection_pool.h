#pragma once
// Kept-alive connections of the HTTP client. Every thread that runs an
// io_context has a pool of its own on it, so taking and giving back a
// connection is an uncontended lock and no hand-off. (A context is normally
// run by one thread; when several run it, each has its own pool and a
// connection simply goes back to the pool of the thread its exchange ended
// on.) Pools live exactly as long as their io_context: their sockets, TLS
// contexts and sweep timer are bound to it.
//
// Connections are kept per client, origin and tenant: a connection carries
// the exchanges of one tenant only, so whatever a backend sends out of turn
// (a second reply, a late body) can at worst reach another exchange of the
// same tenant, never another tenant's caller.
//
// A connection is reused only at a clean message boundary. It comes back
// only after a whole, framed reply with nothing left over, and it is checked
// again when it is taken: bytes or an end-of-stream that arrived meanwhile
// (on https any TLS record, a close_notify or anything else) close it, and
// the tenant's next idle connection is tried. Idle connections are not
// watched one by one (that would re-arm each socket in epoll for every
// exchange); a sweep every ClientConfig::idleSweepInterval, armed only
// while any are idle, closes those the backend has closed and those idle
// too long. Its timer is work on the context: run() returns only once no
// connection is idle.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/httpclient/outbound_connection.h"
#include "platform/httpclient/client_config.h"
#include "platform/httpclient/tenant_key.h"
#include "platform/httpclient/tls_session.h"

namespace platform::httpclient {

// Where a connection leads: a connection is reused only for the same client
// (each client keeps its own pool), scheme, host, port and proxy.
struct OriginKey {
    bool tls = false;
    std::string_view host;
    std::string_view port;   // never empty: the scheme's default filled in
    std::string_view proxy;  // the proxy URL; empty: direct
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    explicit ConnectionPool(boost::asio::io_context& io);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The tenant's connection to the origin that has been idle longest and
    // is still at its message boundary, or null. Those found closed or
    // holding bytes on the way are closed. The backend may still close the
    // one taken the moment after; the exchange finds that out and retries.
    std::unique_ptr<OutboundConnection> take(const ClientConfig* client, const OriginKey& key, const TenantKey& tenant);
    // Keeps `connection` for the tenant's next exchange with the origin,
    // closing the client's connection idle longest (of any origin and
    // tenant) when the client already has as many idle as it may keep.
    void give(const std::shared_ptr<const ClientConfig>& client, const OriginKey& key, const TenantKey& tenant,
              std::unique_ptr<OutboundConnection> connection);
    // The client's config, held through a count of this pool's own: an
    // exchange holds it for its whole run without touching the count that
    // every worker's exchanges of the client share.
    std::shared_ptr<const ClientConfig> pinned(const std::shared_ptr<const ClientConfig>& client);
    // The client's TLS context in this pool, made on first use.
    platform::Result<boost::asio::ssl::context*> tlsContext(const std::shared_ptr<const ClientConfig>& client);
    // Where the client's TLS sessions with the origin are kept, made on
    // first use: every tenant's connections there resume them.
    std::shared_ptr<TlsSessionHolder> tlsSession(const std::shared_ptr<const ClientConfig>& client,
                                                 const OriginKey& key);

    // Closes the idle connections that are no longer at their message
    // boundary or have been idle longer than their client allows. The
    // sweep timer calls it; any thread.
    void sweep();
    std::size_t idleCount() const;

private:
    struct Origin;
    struct Idle;
    // One tenant's idle connections to one origin, as positions in the
    // client's list, idle longest first.
    using Partition = std::list<std::list<Idle>::iterator>;
    struct Origin {
        bool tls = false;
        std::string host, port, proxy;
        std::shared_ptr<TlsSessionHolder> session;
        std::map<TenantKey, Partition> tenants;  // only tenants with idle connections
    };
    struct Idle {
        Origin* origin;
        std::map<TenantKey, Partition>::iterator tenant;
        Partition::iterator place;  // in the tenant's partition
        std::unique_ptr<OutboundConnection> connection;
    };
    struct Client {
        std::shared_ptr<const ClientConfig> config;  // held, so its address names no other client
        // The same config, counted by this pool alone (see pinned()).
        std::shared_ptr<const ClientConfig> pin;
        std::unique_ptr<boost::asio::ssl::context> tls;
        std::list<Origin> origins;
        std::list<Idle> idle;  // idle longest at the front
        // List nodes of connections taken out, for the next ones given back:
        // a connection that goes back and forth costs no allocation. No more
        // than the pool may hold idle.
        std::list<Idle> spareIdle;
        Partition spareRefs;
    };

    Client* findClient(const ClientConfig* config);
    Client& client(const std::shared_ptr<const ClientConfig>& config);
    static Origin* findOrigin(Client& client, const OriginKey& key);
    // Takes the idle connection at `at` out of every list.
    static std::unique_ptr<OutboundConnection> remove(Client& client, std::list<Idle>::iterator at);
    void armSweep();

    boost::asio::steady_timer sweepTimer_;
    bool sweepArmed_ = false;
    // Taken by the owning thread and by the sweep, which may run on any
    // thread that runs the context.
    mutable std::mutex mutex_;
    std::list<Client> clients_;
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
    std::shared_ptr<ConnectionPool> poolOfThisThread(boost::asio::io_context& io);
    void shutdown() override;

    std::mutex mutex_;  // only for a thread's first exchange on the context
    std::vector<std::pair<std::thread::id, std::shared_ptr<ConnectionPool>>> pools_;
};

}  // namespace platform::httpclient
