#pragma once
// Kept-alive connections of the Beast transport. Every thread that runs an
// io_context has a pool of its own on it, so taking and giving back a
// connection is an uncontended lock and no hand-off. (A context is normally
// run by one thread; when several run it, each has its own pool and a
// connection simply goes back to the pool of the thread its exchange ended
// on.) Pools live exactly as long as their io_context: their sockets and TLS
// contexts are bound to it.
//
// A connection is reused only at a clean message boundary: while it sits in
// the pool its socket is watched, and any byte or end-of-stream that arrives
// closes it and drops it from the pool, so an idle connection never carries
// data to its next user. On https the raw socket is watched: a TLS record
// (a close_notify or anything else) on an idle connection ends it alike.
// The watch is a pending wait on the socket, so a context with idle
// connections always has work: run() returns only once they are gone.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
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

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // Most connections a pool keeps idle per client and origin. It is above
    // the number of exchanges one thread runs at once to one backend under
    // heavy load, so a steady load never reconnects; it only bounds what a
    // burst leaves behind (sockets and buffers here, and at the backend).
    static constexpr std::size_t kMaxIdlePerOrigin = 128;
    // The connection idle longest is taken first: each rests as long as the
    // pool allows before it carries a request again, which is what gives a
    // late stray reply the most time to arrive while the connection is idle,
    // where the watch sees it, rather than after the next request has been
    // written, where nothing can tell it from that request's answer. Each
    // time a connection comes back, those idle longer than this are closed,
    // so that a burst's sockets (here and at the backend) do not stay for
    // ever once the load has gone.
    static constexpr std::chrono::seconds kMaxIdleAge{90};
    // A connection back for less than this is not taken: a new one is made
    // instead. Stray bytes a backend sends after a reply come, if at all, a
    // moment after it; a connection that has rested this long has had that
    // moment idle, under the watch. The pool then holds about as many
    // connections as the exchanges of this long, and a steady load still
    // reuses them all.
    static constexpr std::chrono::milliseconds kRestBeforeReuse{5};

    ConnectionPool() = default;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The idle connection that has rested longest, if that is at least
    // kRestBeforeReuse, or null; its watch is called off. The
    // backend may still have closed it the moment before; the exchange finds
    // that out and retries.
    std::unique_ptr<BackendConnection> take(const ClientConfig* client, const OriginKey& key);
    // Keeps `connection` for the next exchange and starts watching it, or
    // closes it when the origin already has as many idle ones as it may
    // keep. `self` is this pool, held weakly by the watch.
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
        std::vector<std::unique_ptr<BackendConnection>> idle;  // idle longest at the front
    };
    Origin* find(const ClientConfig* client, const OriginKey& key);
    void watch(BackendConnection& connection);
    // Closes the idle connection of that stay, if it is still in the pool.
    void drop(std::uint64_t idleId);

    // Taken by the owning thread and by the watches, which may complete on
    // any thread that runs the context.
    mutable std::mutex mutex_;
    std::uint64_t lastIdleId_ = 0;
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
