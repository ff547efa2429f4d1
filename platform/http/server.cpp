#include "platform/http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/ascii.h"
#include "platform/http/connection.h"
#include "platform/http/listen_address.h"
#include "platform/http/usable_cpus.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An accepted connection's descriptor on its way to its worker: closed if it
// never gets there (the worker's context ends first).
class AcceptedDescriptor {
public:
    explicit AcceptedDescriptor(int fd) : fd_(fd) {}
    AcceptedDescriptor(AcceptedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    AcceptedDescriptor& operator=(AcceptedDescriptor&&) = delete;
    AcceptedDescriptor(const AcceptedDescriptor&) = delete;
    AcceptedDescriptor& operator=(const AcceptedDescriptor&) = delete;
    ~AcceptedDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // A socket owns it now.
    void handedOver() { fd_ = -1; }

private:
    int fd_;
};

// Accept failures that pass: the listener stays usable and a later accept
// may succeed (descriptors freed, a caller that gave up early, memory back).
bool transient(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
        case EINTR: case EAGAIN: case EPROTO: case EPERM: case ETIMEDOUT: case ENETDOWN:
        case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
            // The numbers are errno values only in the system category; in another category the
            // same number is a different error and counts as lasting.
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      budget_(options.bodyBudgetBytes),
      headerBudget_(options.headerRoomBytes) {
    unsigned threads = options_.threads != 0 ? options_.threads : usableCpus(currentCpuAllowance());
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(budget_));
}

platform::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                                         ServerOptions options) {
    std::unique_ptr<Server> server;
    try {
        server.reset(new Server(std::move(handler), options));
    } catch (const std::runtime_error& e) {
        // Asio reports a kernel that refuses the event loop (no epoll
        // instance or descriptor left) by throwing.
        return platform::Failure{"event loop: " + ascii::toLower(e.what())};
    }
    auto acceptor = bindListener(server->acceptContext_, address);
    if (!acceptor) return acceptor.failure();
    server->acceptor_ = std::move(acceptor.value());
    boost::system::error_code ec;
    server->port_ = server->acceptor_.local_endpoint(ec).port();
    return server;
}

Server::~Server() {
    stop();
    for (auto& worker : workers_) {
        worker->guard.reset();
        worker->context.stop();
        if (worker->thread.joinable()) worker->thread.join();
    }
    // Close the listener and drop the pending wait for callers.
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Once run() has returned for lack of work the context is stopped, and poll() would do nothing
    // without the restart. poll() runs what is ready, such as the close that stop() posted, and
    // does not wait.
    acceptContext_.restart();
    acceptContext_.poll();
}

asio::awaitable<void> Server::acceptLoop(platform::Status& result) {
    const auto minPause = std::chrono::milliseconds(5);
    const auto maxPause = std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(0);
    std::size_t next = 0;
    boost::system::error_code unknown;
    const tcp protocol = acceptor_.local_endpoint(unknown).protocol();
    // accept4 must find nothing rather than block once the backlog is empty.
    acceptor_.native_non_blocking(true, unknown);
    for (;;) {
        auto [waitError] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (stopped_) co_return;
        boost::system::error_code ec = waitError;
        // Everything the backlog holds, then wait again: a connection is
        // accepted here as a bare descriptor and registered with its worker's
        // reactor on the worker's thread (see Worker).
        while (!ec) {
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
                break;
            }
            AcceptedDescriptor descriptor(fd);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pause = std::chrono::milliseconds(0);
            Worker& worker = *workers_[next];
            next = (next + 1) % workers_.size();
            asio::post(worker.context, [this, &worker, protocol, descriptor = std::move(descriptor)]() mutable {
                tcp::socket socket(worker.context);
                boost::system::error_code assignError;
                socket.assign(protocol, descriptor.get(), assignError);
                if (assignError) return;  // the descriptor closes itself
                descriptor.handedOver();
                burst_.opened();
                asio::co_spawn(worker.context,
                               serveConnection(std::move(socket), handler_, options_, worker.bodyCredit, headerBudget_, worker.idle,
                                               worker.pending),
                               [this](const std::exception_ptr&) { connectionEnded(); });
            });
        }
        if (!ec) continue;
        if (!transient(ec)) {
            result = platform::Failure{"accept tcp: " + ascii::toLower(ec.message())};
            co_return;
        }
        if (ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system) {
            for (auto& w : workers_) {
                asio::post(w->context, [&idle = w->idle] { idle.evictOldest(kEvictedWhenOutOfDescriptors); });
            }
        }
        pause = std::clamp(pause * 2, std::chrono::milliseconds(minPause), std::chrono::milliseconds(maxPause));
        asio::steady_timer timer(acceptContext_, pause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopped_) co_return;
    }
}

void Server::connectionEnded() {
    if (!burst_.closed()) return;
    // Trimmed once the rest of the burst has gone too, on the acceptor's
    // thread, where no connection waits for it.
    asio::post(acceptContext_, [this] {
        // Several connection ends may post this before the timer fires; the flag folds them into
        // one trim.
        if (trimPending_) return;
        trimPending_ = true;
        auto timer = std::make_shared<asio::steady_timer>(acceptContext_, std::chrono::milliseconds(250));
        timer->async_wait([this, timer](const boost::system::error_code&) {
            trimPending_ = false;
            ::malloc_trim(0);
        });
    });
}

platform::Status Server::serve() {
    // serving_ is not reset, so a second call fails even after the first has returned.
    if (serving_.exchange(true)) return platform::Failure{"serve: already serving"};
    if (stopped_) return platform::okStatus();
    try {
        for (auto& worker : workers_) {
            worker->thread = std::thread([&context = worker->context] {
                for (;;) {
                    try {
                        context.run();
                        return;
                    } catch (...) {
                        // Connection coroutines catch their own errors; nothing
                        // else runs here, but a stray exception must not end serving.
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        // No threads left to the process; the destructor joins those started.
        return platform::Failure{"start worker threads: " + ascii::toLower(e.what())};
    }
    platform::Status result = platform::okStatus();
    // result lives in this frame, which outlasts the coroutine writing to it: run() below returns
    // once the accept context has no work left.
    asio::co_spawn(acceptContext_, acceptLoop(result), [&result](std::exception_ptr error) {
        if (error) result = platform::Failure{"accept tcp: unexpected failure"};
    });
    acceptContext_.run();
    // Dropping the guards alone would leave run() waiting for open connections to end; stop()
    // makes it return without them.
    for (auto& worker : workers_) {
        worker->guard.reset();
        worker->context.stop();
        if (worker->thread.joinable()) worker->thread.join();
    }
    return result;
}

void Server::stop() {
    if (stopped_.exchange(true)) return;
    // An acceptor must not be used from two threads at once, so the close is posted to the context
    // that runs the accept loop.
    asio::post(acceptContext_, [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
}

}  // namespace platform::http
