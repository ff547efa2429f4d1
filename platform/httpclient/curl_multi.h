#pragma once
// One curl multi handle driven by an io_context: curl's sockets are watched
// by the context's reactor, curl's timer is a steady_timer, and a finished
// transfer resumes its waiter on the waiter's own executor. All curl calls on
// the multi handle run on one strand, so the context may be run by any number
// of threads. The multi handle's connection cache is the pool of reusable
// connections.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/httpclient/completion.h"
#include "platform/httpclient/curl_handles.h"
#include "platform/httpclient/transfer.h"

namespace platform::httpclient {

class CurlMulti;

// Where a cancellation, firing on any thread, reaches a multi: it may fire
// while or after the io_context tears the multi down, so it holds this
// rather than the multi, and does nothing once the multi is gone.
class CancelTarget {
public:
    void cancel(std::weak_ptr<Transfer> transfer);

private:
    friend class CurlMulti;
    std::mutex mutex_;
    CurlMulti* multi_ = nullptr;
};

class CurlMulti {
public:
    explicit CurlMulti(boost::asio::io_context& io);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // A transfer with a fresh (or reused) easy handle from this pool.
    std::shared_ptr<Transfer> newTransfer();

    // Runs the configured transfer to completion. Completes with curl's
    // result; a transfer abandoned by a cancellation completes with
    // CURLE_ABORTED_BY_CALLBACK and `abandoned` set.
    template <typename Token>
    auto asyncPerform(std::shared_ptr<Transfer> transfer, Token&& token) {
        return boost::asio::async_initiate<Token, void(Performed)>(
            [this](auto handler, std::shared_ptr<Transfer> t) {
                boost::asio::any_io_executor waiter = boost::asio::prefer(
                    boost::asio::get_associated_executor(handler, strand_),
                    boost::asio::execution::outstanding_work.tracked);
                boost::asio::dispatch(strand_, [this, t = std::move(t), h = std::move(handler),
                                                w = std::move(waiter)]() mutable {
                    start(std::move(t), Completion(std::move(h)), std::move(w));
                });
            },
            token, std::move(transfer));
    }

    // What a cancellation callback should hold to reach this multi.
    std::shared_ptr<CancelTarget> cancelTarget() const { return cancelTarget_; }

    // Drops every transfer still running without completing it; their
    // waiters are destroyed with the io_context.
    void shutdown() noexcept;

private:
    friend class CancelTarget;
    struct SocketWatch;

    // On the strand: abandons the transfer if it is still running, or makes
    // its next start fail at once.
    void cancel(std::weak_ptr<Transfer> transfer);

    void start(std::shared_ptr<Transfer> transfer, Completion handler,
               boost::asio::any_io_executor waiter);
    void complete(Transfer& transfer, Performed result);
    void abandon(Transfer& transfer);
    void socketAction(curl_socket_t socket, int events);
    void failRunning(CURLMcode code);
    void collectFinished();
    void watch(curl_socket_t socket, int what);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    static void cancelWaits(SocketWatch& watch) noexcept;
    void onReady(const std::shared_ptr<SocketWatch>& watch, int direction, boost::system::error_code ec);
    std::shared_ptr<SocketWatch> registerSocket(curl_socket_t socket, bool owned);
    void forgetSocket(curl_socket_t socket, bool close) noexcept;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData) noexcept;
    static int onTimer(CURLM* multi, long timeoutMs, void* self) noexcept;
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int onCloseSocket(void* self, curl_socket_t socket) noexcept;

    std::shared_ptr<CancelTarget> cancelTarget_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<EasyPool> easyPool_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    MultiPtr multi_;  // last member: cleaned up first, while the maps above still exist
};

}  // namespace platform::httpclient
