#include "platform/httpclient/connection_pool.h"

#include <algorithm>

#include "platform/httpclient/exchange_support.h"
#include "platform/httpclient/tls_context.h"

namespace platform::httpclient {

namespace asio = boost::asio;
using boost::system::error_code;
using Connections = std::vector<std::unique_ptr<OutboundConnection>>;

ConnectionPool::ConnectionPool(asio::io_context& io) : sweepTimer_(io) {}

ConnectionPool::Client* ConnectionPool::findClient(const ClientConfig* config) {
    for (auto& client : clients_) {
        if (client.config.get() == config) return &client;
    }
    return nullptr;
}

ConnectionPool::Client& ConnectionPool::client(const std::shared_ptr<const ClientConfig>& config) {
    if (Client* found = findClient(config.get())) return *found;
    // Aliasing a holder of the shared pointer: copies of the pin count in
    // the holder's block, which only this pool's thread uses.
    auto holder = std::make_shared<const std::shared_ptr<const ClientConfig>>(config);
    std::shared_ptr<const ClientConfig> pin(holder, config.get());
    clients_.push_back(Client{config, std::move(pin), nullptr, {}, {}, {}, {}});
    return clients_.back();
}

std::shared_ptr<const ClientConfig> ConnectionPool::pinned(const std::shared_ptr<const ClientConfig>& config) {
    std::lock_guard lock(mutex_);
    return client(config).pin;
}

ConnectionPool::Origin* ConnectionPool::findOrigin(Client& client, const OriginKey& key) {
    for (auto& origin : client.origins) {
        if (origin.tls == key.tls && origin.port == key.port && equalsIgnoringCase(origin.host, key.host) &&
            origin.proxy == key.proxy) {
            return &origin;
        }
    }
    return nullptr;
}

std::unique_ptr<OutboundConnection> ConnectionPool::remove(Client& client, std::list<Idle>::iterator at) {
    auto connection = std::move(at->connection);
    auto tenant = at->tenant;
    client.spareRefs.splice(client.spareRefs.end(), tenant->second, at->place);
    // A tenant without idle connections leaves no trace in the pool.
    if (tenant->second.empty()) at->origin->tenants.erase(tenant);
    client.spareIdle.splice(client.spareIdle.end(), client.idle, at);
    while (client.spareIdle.size() > client.config->maxIdleConnections) {
        client.spareIdle.pop_back();
        client.spareRefs.pop_back();
    }
    return connection;
}

std::unique_ptr<OutboundConnection> ConnectionPool::take(const ClientConfig* config, const OriginKey& key,
                                                        const TenantKey& tenant) {
    Connections closed;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    Client* client = findClient(config);
    if (client == nullptr) return nullptr;
    Origin* origin = findOrigin(*client, key);
    if (origin == nullptr) return nullptr;
    for (;;) {
        auto found = origin->tenants.find(tenant);
        if (found == origin->tenants.end()) return nullptr;
        auto connection = remove(*client, found->second.front());
        if (connection->stillAtBoundary()) return connection;
        closed.push_back(std::move(connection));
    }
}

void ConnectionPool::give(const std::shared_ptr<const ClientConfig>& config, const OriginKey& key,
                          const TenantKey& tenant, std::unique_ptr<OutboundConnection> connection) {
    Connections closed;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    Client& owner = client(config);
    if (config->maxIdleConnections == 0) return;
    Origin* origin = findOrigin(owner, key);
    if (origin == nullptr) {
        owner.origins.push_back(
            Origin{key.tls, std::string(key.host), std::string(key.port), std::string(key.proxy), nullptr, {}});
        origin = &owner.origins.back();
    }
    // The least recently used goes, whichever tenant it belongs to: many
    // tenants cannot hold many idle connections each.
    while (owner.idle.size() >= config->maxIdleConnections) closed.push_back(remove(owner, owner.idle.begin()));
    connection->idleSince = std::chrono::steady_clock::now();
    auto partition = origin->tenants.try_emplace(tenant).first;
    if (owner.spareIdle.empty()) {
        owner.idle.push_back(Idle{origin, partition, {}, std::move(connection)});
    } else {
        owner.idle.splice(owner.idle.end(), owner.spareIdle, owner.spareIdle.begin());
        owner.idle.back() = Idle{origin, partition, {}, std::move(connection)};
    }
    auto at = std::prev(owner.idle.end());
    if (owner.spareRefs.empty()) {
        at->place = partition->second.insert(partition->second.end(), at);
    } else {
        partition->second.splice(partition->second.end(), owner.spareRefs, owner.spareRefs.begin());
        at->place = std::prev(partition->second.end());
        *at->place = at;
    }
    armSweep();
}

void ConnectionPool::armSweep() {
    if (sweepArmed_) return;
    auto interval = std::chrono::milliseconds::max();
    for (const auto& client : clients_) {
        if (!client.idle.empty()) interval = std::min(interval, client.config->idleSweepInterval);
    }
    if (interval == std::chrono::milliseconds::max()) return;
    sweepArmed_ = true;
    sweepTimer_.expires_after(interval);
    sweepTimer_.async_wait([pool = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = pool.lock()) self->sweep();
    });
}

void ConnectionPool::sweep() {
    Connections closed;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    sweepArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto& client : clients_) {
        const auto maxAge = client.config->maxIdleAge;
        for (auto at = client.idle.begin(); at != client.idle.end();) {
            auto next = std::next(at);
            if (now - at->connection->idleSince > maxAge || !at->connection->stillAtBoundary()) {
                closed.push_back(remove(client, at));
            }
            at = next;
        }
    }
    armSweep();
}

platform::Result<asio::ssl::context*> ConnectionPool::tlsContext(const std::shared_ptr<const ClientConfig>& config) {
    std::lock_guard lock(mutex_);
    Client& owner = client(config);
    if (!owner.tls) {
        auto made = makeTlsContext(*config);
        if (!made) return made.failure();
        owner.tls = std::move(made).value();
    }
    return owner.tls.get();
}

std::shared_ptr<TlsSessionHolder> ConnectionPool::tlsSession(const std::shared_ptr<const ClientConfig>& config,
                                                             const OriginKey& key) {
    std::lock_guard lock(mutex_);
    Client& owner = client(config);
    Origin* origin = findOrigin(owner, key);
    if (origin == nullptr) {
        owner.origins.push_back(
            Origin{key.tls, std::string(key.host), std::string(key.port), std::string(key.proxy), nullptr, {}});
        origin = &owner.origins.back();
    }
    if (!origin->session) origin->session = std::make_shared<TlsSessionHolder>();
    return origin->session;
}

std::size_t ConnectionPool::idleCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& client : clients_) count += client.idle.size();
    return count;
}

ConnectionPoolService::ConnectionPoolService(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ConnectionPoolService::~ConnectionPoolService() = default;

std::shared_ptr<ConnectionPool> ConnectionPoolService::poolOfThisThread(asio::io_context& io) {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (auto& [thread, pool] : pools_) {
        if (thread == self) return pool;
    }
    pools_.emplace_back(self, std::make_shared<ConnectionPool>(io));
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
    auto pool =
        asio::use_service<ConnectionPoolService>(static_cast<asio::execution_context&>(io)).poolOfThisThread(io);
    last = Last{&io, pool.get(), pool};
    return *pool;
}

void ConnectionPoolService::shutdown() {
    // The pools go now, not in the destructor: their sockets and timer
    // belong to the reactor, which is destroyed before this service (it was
    // made after it) but still exists during shutdown.
    std::vector<std::pair<std::thread::id, std::shared_ptr<ConnectionPool>>> pools;
    {
        std::lock_guard lock(mutex_);
        pools.swap(pools_);
    }
    pools.clear();
}

}  // namespace platform::httpclient
