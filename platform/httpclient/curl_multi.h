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
#include <unordered_map>

#include "platform/httpclient/completion.h"
#include "platform/httpclient/curl_handles.h"
#include "platform/httpclient/transfer.h"

namespace platform::httpclient {

class CurlMulti {
public:
    explicit CurlMulti(boost::asio::io_context& io);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // A transfer with a fresh (or reused) easy handle from this pool.
    std::shared_ptr<Transfer> newTransfer();

    // Runs the configured transfer to completion. Completes with curl's
    // result; a cancelled transfer completes with CURLE_ABORTED_BY_CALLBACK
    // and `cancelled` set.
    template <typename Token>
    auto asyncPerform(std::shared_ptr<Transfer> transfer, Token&& token) {
        return boost::asio::async_initiate<Token, void(CURLcode)>(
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

    // Safe from any thread: abandons the transfer if it is still running,
    // or makes its next start fail at once.
    void cancel(std::weak_ptr<Transfer> transfer);

    // Drops every transfer still running without completing it; their
    // waiters are destroyed with the io_context.
    void shutdown() noexcept;

private:
    struct SocketWatch;

    void start(std::shared_ptr<Transfer> transfer, Completion handler,
               boost::asio::any_io_executor waiter);
    void complete(Transfer& transfer, CURLcode result);
    void abandon(Transfer& transfer);
    void socketAction(curl_socket_t socket, int events);
    void failRunning(CURLMcode code);
    void collectFinished();
    void watch(curl_socket_t socket, int what);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void onReady(const std::shared_ptr<SocketWatch>& watch, int direction, boost::system::error_code ec);
    std::shared_ptr<SocketWatch> registerSocket(curl_socket_t socket, bool owned);
    void forgetSocket(curl_socket_t socket, bool close) noexcept;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData) noexcept;
    static int onTimer(CURLM* multi, long timeoutMs, void* self) noexcept;
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int onCloseSocket(void* self, curl_socket_t socket) noexcept;

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<EasyPool> easyPool_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    MultiPtr multi_;  // last member: cleaned up first, while the maps above still exist
};

}  // namespace platform::httpclient
