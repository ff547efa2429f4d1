#include "platform/httpclient/curl_multi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace platform::httpclient {

namespace asio = boost::asio;

// Watches one of curl's sockets. The reactor reports readiness edge-triggered,
// while curl expects to be told again about a socket that still has data; so
// before every wait the socket is polled once and, if ready, curl is called
// straight away.
struct CurlMulti::SocketWatch {
    explicit SocketWatch(const asio::any_io_executor& executor) : descriptor(executor) {}

    // Whether the descriptor number still names the file this watch was made
    // for: curl closes some sockets without telling us (a losing connection
    // attempt, its resolver's wake-up pair), and the number may since have
    // been handed out again.
    bool stillOpen() const {
        struct stat now {};
        return ::fstat(socket, &now) == 0 && now.st_dev == device && now.st_ino == inode;
    }

    asio::posix::stream_descriptor descriptor;
    curl_socket_t socket = CURL_SOCKET_BAD;
    dev_t device = 0;
    ino_t inode = 0;
    bool owned = false;   // opened by us for curl; closed by us when curl says so
    bool active = true;   // false once replaced or forgotten
    int wants = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting[2] = {false, false};
};

namespace {

constexpr int kRead = 0;
constexpr int kWrite = 1;
constexpr long kMaxPooledConnections = 1024;

bool readyNow(curl_socket_t socket, int direction) {
    pollfd fd{socket, static_cast<short>(direction == kRead ? POLLIN : POLLOUT), 0};
    return ::poll(&fd, 1, 0) > 0 && fd.revents != 0;
}

}  // namespace

CurlMulti::CurlMulti(asio::io_context& io)
    : cancelTarget_(std::make_shared<CancelTarget>()),
      strand_(asio::make_strand(io)),
      timer_(strand_),
      easyPool_(std::make_shared<EasyPool>()),
      multi_(curl_multi_init()) {
    cancelTarget_->multi_ = this;
    if (!multi_) return;
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    // By default curl keeps at most four connections per transfer in the
    // multi, counting those in use: whenever the number of transfers under
    // way drops, connections that are returned get closed, and the next
    // burst opens new ones. A fixed bound keeps the pool as large as the
    // load it has seen; idle connections still leave after curl's maximum
    // idle age.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
}

CurlMulti::~CurlMulti() {
    {
        // A cancellation on another thread either finished posting to the
        // strand (still alive here) or finds no multi.
        std::lock_guard lock(cancelTarget_->mutex_);
        cancelTarget_->multi_ = nullptr;
    }
    shutdown();
    // Closes the pooled connections through onCloseSocket.
    multi_.reset();
    for (auto& [socket, watch] : sockets_) {
        watch->active = false;
        if (!watch->owned || !watch->stillOpen()) {
            // Not ours (any more) to close.
            boost::system::error_code ignored;
            watch->descriptor.cancel(ignored);
            (void)watch->descriptor.release();
        }
    }
    sockets_.clear();
}

void CancelTarget::cancel(std::weak_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr) multi_->cancel(std::move(transfer));
}

std::shared_ptr<Transfer> CurlMulti::newTransfer() {
    return std::make_shared<Transfer>(easyPool_, easyPool_->acquire());
}

void CurlMulti::cancel(std::weak_ptr<Transfer> transfer) {
    // Posted handlers run only while the context runs, which ends before
    // the multi is destroyed.
    asio::post(strand_, [this, transfer = std::move(transfer)] {
        if (auto t = transfer.lock()) abandon(*t);
    });
}

void CurlMulti::shutdown() noexcept {
    std::vector<Completion> dropped;
    auto running = std::move(running_);
    running_.clear();
    for (auto& [easy, transfer] : running) {
        if (multi_) curl_multi_remove_handle(multi_.get(), easy);
        transfer->active = false;
        try {
            dropped.push_back(std::move(transfer->handler));
        } catch (...) {
            transfer->handler = {};
        }
        transfer->waiter = {};
    }
    timer_.cancel();
    for (auto& [socket, watch] : sockets_) {
        boost::system::error_code ignored;
        watch->wants = 0;
        watch->descriptor.cancel(ignored);
    }
    // Destroying the handlers destroys the waiting coroutines, which give
    // their transfers (and easy handles) back.
    dropped.clear();
    running.clear();
}

void CurlMulti::start(std::shared_ptr<Transfer> transfer, Completion handler,
                      asio::any_io_executor waiter) {
    Transfer& t = *transfer;
    t.handler = std::move(handler);
    t.waiter = std::move(waiter);
    if (t.cancelled || !multi_) {
        complete(t, t.cancelled ? Performed{CURLE_ABORTED_BY_CALLBACK, true} : Performed{CURLE_FAILED_INIT, false});
        return;
    }
    CURL* easy = t.easy.get();
    // Sockets are opened and closed here so that this multi always knows
    // which descriptors are live; the callbacks are kept by the connection,
    // which may outlive this transfer in the pool, hence `this` as their data.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    running_.emplace(easy, transfer);
    if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
        // curl may have kept the handle although a callback failed.
        curl_multi_remove_handle(multi_.get(), easy);
        running_.erase(easy);
        std::snprintf(t.errorBuffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(code));
        complete(t, {CURLE_FAILED_INIT, false});
        return;
    }
    t.active = true;
}

void CurlMulti::complete(Transfer& transfer, Performed result) {
    transfer.active = false;
    auto handler = std::move(transfer.handler);
    auto waiter = std::move(transfer.waiter);
    // Never resume the waiter from inside curl or this strand's call stack.
    asio::post(waiter, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
}

void CurlMulti::abandon(Transfer& transfer) {
    // Read by the next start only, on this strand: a transfer that has
    // finished keeps its outcome, and a later hop of its exchange fails.
    transfer.cancelled = true;
    if (!transfer.active) return;
    CURL* easy = transfer.easy.get();
    // A connection whose reply was not read to the end is closed, not pooled.
    curl_multi_remove_handle(multi_.get(), easy);
    auto keep = std::move(running_[easy]);
    running_.erase(easy);
    complete(transfer, {CURLE_ABORTED_BY_CALLBACK, true});
}

void CurlMulti::socketAction(curl_socket_t socket, int events) {
    int stillRunning = 0;
    const CURLMcode code = curl_multi_socket_action(multi_.get(), socket, events, &stillRunning);
    collectFinished();
    if (code != CURLM_OK && code != CURLM_BAD_SOCKET) failRunning(code);
}

void CurlMulti::failRunning(CURLMcode code) {
    // Once one of our callbacks has failed, curl marks the multi dead: it
    // stops driving the transfers it holds and reports none of them as done,
    // so their waiters would wait forever. They fail instead; with no
    // transfer left the multi is usable again for the next one.
    auto running = std::move(running_);
    running_.clear();
    for (auto& [easy, transfer] : running) {
        curl_multi_remove_handle(multi_.get(), easy);
        std::snprintf(transfer->errorBuffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(code));
        complete(*transfer, {CURLE_FAILED_INIT, false});
    }
}

void CurlMulti::collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_.get(), easy);
        auto found = running_.find(easy);
        if (found == running_.end()) continue;
        auto transfer = std::move(found->second);
        running_.erase(found);
        complete(*transfer, {result, false});
    }
}

std::shared_ptr<CurlMulti::SocketWatch> CurlMulti::registerSocket(curl_socket_t socket, bool owned) {
    // An entry for this number is stale: curl closed that descriptor itself
    // (without telling us) and the number has been handed out again. Detach
    // it without closing; the number now belongs to the new socket.
    forgetSocket(socket, false);
    auto watch = std::make_shared<SocketWatch>(strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(socket, ec);
    if (ec) return nullptr;
    struct stat identity {};
    if (::fstat(socket, &identity) != 0) {
        (void)watch->descriptor.release();
        return nullptr;
    }
    watch->socket = socket;
    watch->device = identity.st_dev;
    watch->inode = identity.st_ino;
    watch->owned = owned;
    try {
        sockets_[socket] = watch;
    } catch (...) {
        (void)watch->descriptor.release();
        return nullptr;
    }
    return watch;
}

void CurlMulti::forgetSocket(curl_socket_t socket, bool close) noexcept {
    auto found = sockets_.find(socket);
    if (found == sockets_.end()) {
        if (close) ::close(socket);
        return;
    }
    auto watch = std::move(found->second);
    sockets_.erase(found);
    watch->active = false;
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    if (close && watch->owned) {
        watch->descriptor.close(ignored);
    } else {
        (void)watch->descriptor.release();
        if (close) ::close(socket);
    }
}

void CurlMulti::watch(curl_socket_t socket, int what) {
    auto found = sockets_.find(socket);
    std::shared_ptr<SocketWatch> watch;
    if (found != sockets_.end() && found->second->stillOpen()) {
        watch = found->second;
    } else {
        // A descriptor curl opened itself (the resolver's wake-up pair), or
        // a number that curl closed without telling us and that now names
        // another file: the reactor's registration of the old one is gone
        // with it, so the number is registered afresh.
        watch = registerSocket(socket, false);
        // A socket curl waits on but nobody watches would stall its transfer
        // for good; failing the callback makes curl give the transfer up.
        if (!watch) throw std::runtime_error("cannot watch a curl socket");
    }
    const bool dropped = (watch->wants & ~what) != 0;
    watch->wants = what;
    if (dropped) {
        // A wait curl no longer wants may never complete (curl may already
        // have read what it waited for); the aborted waits re-arm what is
        // still wanted.
        cancelWaits(*watch);
    }
    arm(watch);
}

void CurlMulti::cancelWaits(SocketWatch& watch) noexcept {
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
}

void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
    for (int direction : {kRead, kWrite}) {
        if (!watch->active) return;
        const int flag = direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((watch->wants & flag) == 0 || watch->waiting[direction]) continue;
        watch->waiting[direction] = true;
        if (readyNow(watch->socket, direction)) {
            asio::post(strand_, [this, watch, direction] { onReady(watch, direction, {}); });
        } else {
            watch->descriptor.async_wait(
                direction == kRead ? asio::posix::descriptor_base::wait_read
                                   : asio::posix::descriptor_base::wait_write,
                [this, watch, direction](boost::system::error_code ec) { onReady(watch, direction, ec); });
        }
    }
}

void CurlMulti::onReady(const std::shared_ptr<SocketWatch>& watch, int direction, boost::system::error_code ec) {
    watch->waiting[direction] = false;
    if (!watch->active) return;
    if (ec == asio::error::operation_aborted) {
        arm(watch);
        return;
    }
    const int flag = direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wants & flag) == 0) return;
    socketAction(watch->socket, ec ? CURL_CSELECT_ERR : direction == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (watch->active) arm(watch);
}

int CurlMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    auto& multi = *static_cast<CurlMulti*>(self);
    try {
        if (what == CURL_POLL_REMOVE) {
            auto found = multi.sockets_.find(socket);
            if (found == multi.sockets_.end()) return 0;
            if (found->second->owned && found->second->stillOpen()) {
                // Stays registered (maybe idle in the pool) until curl closes it.
                found->second->wants = 0;
                cancelWaits(*found->second);
            } else {
                multi.forgetSocket(socket, false);
            }
            return 0;
        }
        multi.watch(socket, what);
    } catch (...) {
        return -1;
    }
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self) noexcept {
    auto& multi = *static_cast<CurlMulti*>(self);
    if (timeoutMs < 0) {
        multi.timer_.cancel();
        return 0;
    }
    try {
        if (timeoutMs == 0) {
            // "Now", which curl asks for on every transfer it is given: a
            // posted call instead of the timer, whose rearming costs a system
            // call each time and another when it fires. A call that comes
            // after curl has set a later timeout meanwhile finds nothing due
            // and does no harm.
            multi.timer_.cancel();
            asio::post(multi.strand_, [&multi] { multi.socketAction(CURL_SOCKET_TIMEOUT, 0); });
            return 0;
        }
        multi.timer_.expires_after(std::chrono::milliseconds(timeoutMs));
        multi.timer_.async_wait([&multi](boost::system::error_code ec) {
            if (!ec) multi.socketAction(CURL_SOCKET_TIMEOUT, 0);
        });
    } catch (...) {
        return -1;
    }
    return 0;
}

curl_socket_t CurlMulti::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept {
    auto& multi = *static_cast<CurlMulti*>(self);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (purpose != CURLSOCKTYPE_IPCXN) return fd;
    try {
        if (multi.registerSocket(fd, true)) return fd;
    } catch (...) {
    }
    ::close(fd);
    return CURL_SOCKET_BAD;
}

int CurlMulti::onCloseSocket(void* self, curl_socket_t socket) noexcept {
    static_cast<CurlMulti*>(self)->forgetSocket(socket, true);
    return 0;
}

}  // namespace platform::httpclient
