#include "platform/httpclient/connection_pool.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "platform/httpclient/exchange_support.h"
#include "platform/httpclient/tls_context.h"

namespace platform::httpclient {

namespace asio = boost::asio;
using boost::system::error_code;

ConnectionPool::Origin* ConnectionPool::find(const ClientConfig* client, const OriginKey& key) {
    for (auto& origin : origins_) {
        if (origin.client.get() == client && origin.tls == key.tls && origin.port == key.port &&
            equalsIgnoringCase(origin.host, key.host) && origin.proxy == key.proxy) {
            return &origin;
        }
    }
    return nullptr;
}

std::unique_ptr<BackendConnection> ConnectionPool::take(const ClientConfig* client, const OriginKey& key) {
    std::unique_ptr<BackendConnection> connection;
    {
        std::lock_guard lock(mutex_);
        Origin* origin = find(client, key);
        if (origin == nullptr || origin->idle.empty()) return nullptr;
        if (std::chrono::steady_clock::now() - origin->idle.front()->idleSince < kRestBeforeReuse) return nullptr;
        connection = std::move(origin->idle.front());
        origin->idle.erase(origin->idle.begin());
    }
    // The watch completes as cancelled, or, if the socket became readable
    // just now and its completion is already queued, finds its stay over.
    error_code ignored;
    connection->socket.cancel(ignored);
    return connection;
}

void ConnectionPool::give(const std::shared_ptr<const ClientConfig>& client, const OriginKey& key,
                          std::unique_ptr<BackendConnection> connection) {
    std::vector<std::unique_ptr<BackendConnection>> closed;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    Origin* origin = find(client.get(), key);
    if (origin == nullptr) {
        origins_.push_back(Origin{client, key.tls, std::string(key.host), std::string(key.port),
                                  std::string(key.proxy), {}});
        origin = &origins_.back();
        origin->idle.reserve(kMaxIdlePerOrigin);
    }
    auto& idle = origin->idle;
    const auto now = std::chrono::steady_clock::now();
    std::size_t stale = 0;
    while (stale < idle.size() && now - idle[stale]->idleSince > kMaxIdleAge) ++stale;
    if (stale > 0) {
        std::move(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale), std::back_inserter(closed));
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale));
    }
    // Past the bound the connection is closed by its destructor.
    if (idle.size() < kMaxIdlePerOrigin) {
        connection->idleSince = now;
        connection->idleId = ++lastIdleId_;
        watch(*connection);
        idle.push_back(std::move(connection));
    }
}

void ConnectionPool::watch(BackendConnection& connection) {
    // Readable while idle means a byte, an end-of-stream or an error: in
    // every case the connection is no longer at a message boundary. A wait,
    // not a peeking receive, though a wait re-arms the socket in epoll (one
    // epoll_ctl) each time: a receive that sees the end-of-stream marks the
    // socket drained, and if its completion is still queued when an
    // exchange takes the connection, that exchange's read would wait for an
    // edge that never comes.
    connection.socket.async_wait(asio::socket_base::wait_read,
                                 [pool = weak_from_this(), id = connection.idleId](error_code ec) {
                                     if (ec == asio::error::operation_aborted) return;
                                     if (auto self = pool.lock()) self->drop(id);
                                 });
}

void ConnectionPool::drop(std::uint64_t idleId) {
    std::unique_ptr<BackendConnection> closed;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    for (auto& origin : origins_) {
        auto& idle = origin.idle;
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if ((*it)->idleId == idleId) {
                closed = std::move(*it);
                idle.erase(it);
                return;
            }
        }
    }
}

platform::Result<asio::ssl::context*> ConnectionPool::tlsContext(const std::shared_ptr<const ClientConfig>& client) {
    for (auto& [owner, context] : tls_) {
        if (owner == client) return context.get();
    }
    auto made = makeTlsContext(*client);
    if (!made) return made.failure();
    tls_.emplace_back(client, std::move(made).value());
    return tls_.back().second.get();
}

std::size_t ConnectionPool::idleCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& origin : origins_) count += origin.idle.size();
    return count;
}

ConnectionPoolService::ConnectionPoolService(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ConnectionPoolService::~ConnectionPoolService() = default;

std::shared_ptr<ConnectionPool> ConnectionPoolService::poolOfThisThread() {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (auto& [thread, pool] : pools_) {
        if (thread == self) return pool;
    }
    pools_.emplace_back(self, std::make_shared<ConnectionPool>());
    return pools_.back().second;
}

ConnectionPool& ConnectionPoolService::of(asio::io_context& io) {
    // The last context this thread ran an exchange on, and its pool there.
    // A context at a reused address finds the old pool expired.
    struct Last {
        asio::io_context* io = nullptr;
        ConnectionPool* pool = nullptr;
        std::weak_ptr<ConnectionPool> alive;
    };
    thread_local Last last;
    if (last.io == &io && !last.alive.expired()) return *last.pool;
    // Through the generic overload: the service is keyed by its type.
    auto pool = asio::use_service<ConnectionPoolService>(static_cast<asio::execution_context&>(io)).poolOfThisThread();
    last = Last{&io, pool.get(), pool};
    return *pool;
}

void ConnectionPoolService::shutdown() {
    // The pools go now, not in the destructor: their sockets belong to the
    // reactor, which is destroyed before this service (it was made after it)
    // but still exists during shutdown.
    std::vector<std::pair<std::thread::id, std::shared_ptr<ConnectionPool>>> pools;
    {
        std::lock_guard lock(mutex_);
        pools.swap(pools_);
    }
    pools.clear();
}

}  // namespace platform::httpclient
