#pragma once
// The HTTP/1.1 server: one io_context per usable CPU, each run by one thread; one
// acceptor hands accepted connections round-robin to them. Every connection
// is a coroutine that lives on one thread; an idle connection costs a socket
// and a small buffer, never a thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/result.h"
#include "platform/budget/body_credit.h"
#include "platform/http/burst_trim.h"
#include "platform/http/handler.h"
#include "platform/budget/header_budget.h"
#include "platform/http/idle_limit.h"
#include "platform/http/pending_watches.h"

namespace platform::http {

// Build it with designated initialisers or by setting fields: fields are
// added where they belong, not at the end, so positional values would land
// on the wrong ones.
struct ServerOptions {
    // Threads serving connections; 0 means one per CPU the process may use
    // (its affinity mask and cgroup CPU quota, see usable_cpus.h).
    unsigned threads = 0;
    // Limit on the request line and header fields together; beyond it the
    // caller gets 431 and the connection is closed.
    std::size_t maxHeaderBytes = 1024 * 1024;
    // Limit on a header's fields, far above what any client sends (a few
    // dozen); beyond it, 431. Each parsed field costs far more than its
    // bytes, so this is what keeps a parsed header a small multiple of them.
    std::size_t maxHeaderFields = 256;
    // Large headers in progress, all connections together (the header
    // budget), counted at HeaderBudget::kCostPerByte beyond the
    // HeaderBudget::kFreeBytes each connection has: some twenty headers of
    // the largest size at once.
    // Beyond it a large header is refused (431); usual headers never need it.
    std::size_t headerRoomBytes = 64 * 1024 * 1024;
    // From a header's first byte to its end, and between two reads of a
    // body that is being received; past either the connection is closed (a
    // header with 408). Far longer than any real client takes, as web
    // servers commonly allow 60 s.
    std::chrono::milliseconds headerTimeout{60000};
    std::chrono::milliseconds bodyTimeout{60000};
    // A new connection that sends nothing for this long is closed, as is
    // one that waits longer than keepAliveTimeout for its next request (75 s,
    // as nginx keeps idle connections); nothing is answered, there being no
    // request. Without them silent connections would hold descriptors for
    // good.
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds keepAliveTimeout{75000};
    // Bytes of a caller's next requests kept while a handler runs; past this
    // the connection is no longer watched for the caller going away.
    std::size_t maxPipelinedBytes = 64 * 1024;
    // Request bodies held in memory at once, by all connections together;
    // a body that does not fit waits, unread, for its turn. 64 MiB is six
    // bodies of the largest size kept, which covers honest load (query
    // bodies are a few KiB) and keeps a flood of large bodies, each of
    // which may be copied two or three times while it is parsed and
    // forwarded, within a few hundred MiB on a small VM.
    std::size_t bodyBudgetBytes = 64 * 1024 * 1024;
    // A reply whose reader makes no progress for this long is abandoned and
    // its connection closed, as reverse proxies commonly do after 60 s.
    std::chrono::milliseconds sendTimeout{60000};
    // A reply must be taken at least this fast on average (bytes per second)
    // once `sendGrace` has passed since its writing began, or it is abandoned
    // and its connection closed (SendPace): a caller that takes a few bytes
    // now and then cannot hold the reply's memory for long. 32 KiB/s
    // (256 kbit/s) is far below any link a dashboard is used over, and far
    // above a caller that only pretends to read. 0: no floor.
    std::size_t minSendRate = 32 * 1024;
    std::chrono::milliseconds sendGrace{10000};
};

class Server {
public:
    // Binds `address` now, so that a failure is reported before serving.
    static platform::Result<std::unique_ptr<Server>> listen(std::string_view address, Handler handler,
                                                            ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves on the calling thread plus the worker threads until accepting
    // fails for good (a Failure naming the cause) or stop() is called (ok).
    // Transient accept failures are retried after a short pause, growing
    // while they last (5 ms to 1 s), so the acceptor never spins. Out of
    // descriptors, each worker first ends its kEvictedWhenOutOfDescriptors
    // connections that have waited longest for a request with nothing of it
    // arrived: a flood of silent connections cannot keep new callers out.
    platform::Status serve();
    static constexpr std::size_t kEvictedWhenOutOfDescriptors = 8;
    // Ends serve() from any thread; connections in progress are dropped.
    void stop();

    // The bound port; useful when listening on port 0.
    std::uint16_t port() const { return port_; }

private:
    // One thread runs each worker's context, and every socket of a
    // connection (the caller's, the backend connections of its pool) is made
    // on that thread and only ever used there; what crosses workers reaches
    // a socket by being posted to its context: cancellations (ExchangeAbort),
    // coalesced validations (singleflight), budget grants, and an accepted
    // connection, which arrives as a bare descriptor and is registered with
    // the reactor by the worker itself. So the reactor takes no lock per
    // socket operation (registering from the acceptor's thread would reuse
    // descriptor records the worker's thread may still be reading, a race
    // the thread sanitizer shows). Posting and timers stay locked.
    struct Worker {
        explicit Worker(budget::BodyBudget& bodies) : bodyCredit(bodies, context) {}
        // Before the context: the connections it destroys unlink from them,
        // and give their bodies' bytes back.
        IdleConnections idle;
        PendingWatches pending;
        budget::BodyCredit bodyCredit;
        boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
        std::thread thread;
        // The sweep's timer goes before the context it was made on, and the
        // body credit stops taking posts to it.
        ~Worker() {
            pending.close();
            bodyCredit.close();
        }
    };

    Server(Handler handler, ServerOptions options);
    boost::asio::awaitable<void> acceptLoop(platform::Status& result);
    // A connection has ended, on its worker's thread.
    void connectionEnded();

    // Declared first so that they outlive the contexts whose coroutines use them.
    const Handler handler_;
    const ServerOptions options_;
    budget::BodyBudget budget_;
    budget::HeaderBudget headerBudget_;
    BurstTrim burst_;
    std::vector<std::unique_ptr<Worker>> workers_;
    boost::asio::io_context acceptContext_{1};
    boost::asio::ip::tcp::acceptor acceptor_{acceptContext_};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> serving_{false};
    bool trimPending_ = false;  // on the accept context's thread
};

}  // namespace platform::http
