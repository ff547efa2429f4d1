// The pool of kept-alive connections on its own, over loopback sockets whose
// far ends the test holds: connections kept per tenant, the bound on idle
// connections across tenants, the check when a connection is taken and the
// sweep of idle ones.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/connection_pool.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Drives the pool directly with real socket pairs: connect() makes a client connection and keeps
// its far end, give() moves the connection into the pool, and take() is judged by comparing
// addresses. Whether the pool dropped a connection is read from the far end through
// closedByPool(). The tests run on one thread, and only the timer test runs io_, so elsewhere a
// sweep happens only when called by hand.
const OriginKey kOrigin{false, "127.0.0.1", "9090", ""};
// Differs from kOrigin in the port alone. Both are just keys here: the sockets really connect to
// the acceptor's port, whatever the key says.
const OriginKey kOtherOrigin{false, "127.0.0.1", "9091", ""};

class ConnectionPoolTest : public ::testing::Test {
protected:
    // A pooled-to-be connection, and the backend's end of it.
    struct Pair {
        std::unique_ptr<OutboundConnection> connection;
        // Still identifies the connection after `connection` has been moved into the pool. Use it
        // for comparison only, since the pool may have destroyed the object.
        OutboundConnection* raw;
        std::unique_ptr<tcp::socket> backend;
    };

    Pair connect() {
        Pair pair;
        pair.connection = std::make_unique<OutboundConnection>(io_);
        pair.raw = pair.connection.get();
        // The blocking connect returns before accept is called because the listening socket's
        // backlog completes the handshake. Making one pair at a time ensures that accept picks up
        // this connection's far end.
        pair.connection->socket.connect(acceptor_.local_endpoint());
        pair.backend = std::make_unique<tcp::socket>(io_);
        acceptor_.accept(*pair.backend);
        return pair;
    }

    // Whether the backend's end has seen the pool close the connection.
    static bool closedByPool(tcp::socket& backend) {
        // Without this, reading from a connection that is still open would block the test forever.
        // Now it gives would_block, which counts as not closed.
        backend.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        backend.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    // Each call makes a distinct client even with equal settings, because the pool is asked by the
    // config's address. The default of 16 is above what any test here gives, so the bound stays
    // out of the way.
    static std::shared_ptr<const ClientConfig> config(std::size_t maxIdle = 16) {
        auto made = std::make_shared<ClientConfig>();
        made->maxIdleConnections = maxIdle;
        return made;
    }

    // Declared first so that it is destroyed last: the acceptor and the pool are both built on it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>(io_);
    const TenantKey a_ = tenantKey("project-a");
    const TenantKey b_ = tenantKey("project-b");
    const TenantKey unrestricted_ = tenantKey("");
};

TEST_F(ConnectionPoolTest, AConnectionGoesOnlyToItsOwnTenantClientAndOrigin) {
    const auto client = config();
    const auto otherClient = config();
    auto first = connect();
    auto second = connect();
    pool_->give(client, kOrigin, a_, std::move(first.connection));
    pool_->give(client, kOrigin, a_, std::move(second.connection));
    // Each of these four misses changes one part of the key. They must also leave the pool
    // untouched, as both connections are still expected below.
    EXPECT_EQ(pool_->take(client.get(), kOrigin, b_), nullptr);
    EXPECT_EQ(pool_->take(client.get(), kOrigin, unrestricted_), nullptr);
    EXPECT_EQ(pool_->take(client.get(), kOtherOrigin, a_), nullptr);
    EXPECT_EQ(pool_->take(otherClient.get(), kOrigin, a_), nullptr);
    // The one idle longest first.
    EXPECT_EQ(pool_->take(client.get(), kOrigin, a_).get(), first.raw);
    EXPECT_EQ(pool_->take(client.get(), kOrigin, a_).get(), second.raw);
    EXPECT_EQ(pool_->take(client.get(), kOrigin, a_), nullptr);
}

TEST_F(ConnectionPoolTest, TheBoundClosesTheLeastRecentlyUsedOfAnyTenant) {
    const auto client = config(3);
    std::vector<Pair> pairs;
    // With a bound of 3, the fourth give pushes out pairs[0] and the fifth pairs[1]. Tenant a
    // appears twice to show that age across all tenants decides, not a count per tenant.
    const TenantKey tenants[] = {a_, b_, unrestricted_, a_, tenantKey("project-c")};
    for (const auto& tenant : tenants) {
        // Keeping the pairs holds the backend ends open, so a close seen later can only come from
        // the pool.
        pairs.push_back(connect());
        pool_->give(client, kOrigin, tenant, std::move(pairs.back().connection));
        EXPECT_LE(pool_->idleCount(), 3u);
    }
    // The first two given (a's first, b's) have gone; a's second is kept.
    EXPECT_TRUE(closedByPool(*pairs[0].backend));
    EXPECT_TRUE(closedByPool(*pairs[1].backend));
    EXPECT_FALSE(closedByPool(*pairs[2].backend));
    EXPECT_EQ(pool_->take(client.get(), kOrigin, b_), nullptr);
    EXPECT_EQ(pool_->take(client.get(), kOrigin, a_).get(), pairs[3].raw);
    EXPECT_EQ(pool_->take(client.get(), kOrigin, unrestricted_).get(), pairs[2].raw);
}

TEST_F(ConnectionPoolTest, TakingSkipsAndClosesConnectionsNoLongerAtTheirBoundary) {
    struct Case {
        const char* what;
        void (*spoil)(tcp::socket& backend);
    };
    const Case cases[] = {
        {"a stray reply", [](tcp::socket& b) { asio::write(b, asio::buffer(std::string("HTTP/1.1 200 OK\r\n"))); }},
        {"one stray byte", [](tcp::socket& b) { asio::write(b, asio::buffer(std::string("x"))); }},
        {"an end-of-stream", [](tcp::socket& b) { b.shutdown(tcp::socket::shutdown_send); }},
        {"a close", [](tcp::socket& b) { b.close(); }},
        {"a reset",
         [](tcp::socket& b) {
             // A linger time of zero makes close() send a reset instead of an ordinary
             // end-of-stream.
             b.set_option(asio::socket_base::linger(true, 0));
             b.close();
         }},
    };
    const auto client = config();
    for (const auto& c : cases) {
        auto spoilt = connect();
        auto sound = connect();
        // The spoilt connection goes in first, so take() meets it before the sound one and has to
        // pass over it.
        pool_->give(client, kOrigin, a_, std::move(spoilt.connection));
        pool_->give(client, kOrigin, a_, std::move(sound.connection));
        c.spoil(*spoilt.backend);
        std::this_thread::sleep_for(20ms);  // loopback delivers at once; a margin all the same
        EXPECT_EQ(pool_->take(client.get(), kOrigin, a_).get(), sound.raw) << c.what;
        EXPECT_EQ(pool_->idleCount(), 0u) << c.what << ": the spoilt connection was closed";
        // The last two cases close the backend's own socket, which leaves nothing to read the
        // pool's close from.
        if (spoilt.backend->is_open()) {
            EXPECT_TRUE(closedByPool(*spoilt.backend)) << c.what;
        }
    }
}

TEST_F(ConnectionPoolTest, BytesHeldInTheReadBufferSpoilAConnectionToo) {
    const auto client = config();
    auto pair = connect();
    // Puts one byte in the connection's own buffer while the socket has nothing to read, so
    // checking the socket alone would miss it.
    pair.connection->buffer.commit(asio::buffer_copy(pair.connection->buffer.prepare(1), asio::buffer("x", 1)));
    pool_->give(client, kOrigin, a_, std::move(pair.connection));
    EXPECT_EQ(pool_->take(client.get(), kOrigin, a_), nullptr);
}

TEST_F(ConnectionPoolTest, TheSweepClosesDeadAndOverAgeConnections) {
    auto aging = std::make_shared<ClientConfig>();
    // With a limit of zero, the 20ms wait below is enough to make this connection over age. The
    // other two belong to a client with the default limit.
    aging->maxIdleAge = 0s;
    const auto client = config();
    auto dead = connect();
    auto sound = connect();
    auto old = connect();
    pool_->give(client, kOrigin, a_, std::move(dead.connection));
    pool_->give(client, kOrigin, b_, std::move(sound.connection));
    pool_->give(aging, kOrigin, a_, std::move(old.connection));
    // Ends only the sending side, so the backend can still read and notice the pool's close
    // afterwards.
    dead.backend->shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(20ms);
    pool_->sweep();
    EXPECT_EQ(pool_->idleCount(), 1u);
    EXPECT_TRUE(closedByPool(*dead.backend));
    EXPECT_TRUE(closedByPool(*old.backend));
    EXPECT_EQ(pool_->take(client.get(), kOrigin, b_).get(), sound.raw);
}

// The sweep runs by itself while connections are idle, and its timer stops
// once none is: a context with nothing else to do then returns from run().
TEST_F(ConnectionPoolTest, TheSweepRunsOnlyWhileConnectionsAreIdle) {
    auto client = std::make_shared<ClientConfig>();
    // Short, so that the first sweep comes soon after run() starts.
    client->idleSweepInterval = 50ms;
    auto pair = connect();
    pool_->give(client, kOrigin, a_, std::move(pair.connection));
    pair.backend->close();
    const auto started = std::chrono::steady_clock::now();
    // Returns only when no work is pending. A timer that kept rearming with an empty pool would
    // hang the test here instead of failing an expectation.
    io_.run();
    EXPECT_EQ(pool_->idleCount(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ConnectionPoolTest, AClientThatKeepsNothingIdleClosesEveryConnectionGiven) {
    // A bound of zero means keep nothing, not unlimited: the connection must be gone when give()
    // returns, with no take or sweep.
    const auto client = config(0);
    auto pair = connect();
    pool_->give(client, kOrigin, a_, std::move(pair.connection));
    EXPECT_EQ(pool_->idleCount(), 0u);
    EXPECT_TRUE(closedByPool(*pair.backend));
}

}  // namespace
}  // namespace platform::httpclient
