#pragma once
// How an exchange is abandoned when its caller goes away or its time
// limit passes. The caller's cancellation may fire on any thread; it is
// carried out on the exchange's own executor, where it closes whatever the
// exchange is waiting on (the connection in use, or the resolver while
// connecting) and ends a wait for answer bytes, so the pending operation ends
// at once. Shared between the exchange, its time limit and the cancellation
// callback, which may outlive the exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace platform::httpclient {

class OutboundConnection;

class ExchangeAbort {
public:
    explicit ExchangeAbort(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Any thread.
    static void request(const std::shared_ptr<ExchangeAbort>& self) {
        boost::asio::post(self->executor_, [self] { self->fire(); });
    }

    const boost::asio::any_io_executor& executor() const { return executor_; }

    // The rest only on the exchange's executor.
    // The exchange's time limit has passed: abandoned as for a
    // cancellation, unless one came first.
    void expire() {
        if (cancelled_) return;
        timedOut_ = true;
        fire();
    }
    // Abandoned, by the caller or by the time limit.
    bool cancelled() const { return cancelled_; }
    // Abandoned by the time limit.
    bool timedOut() const { return timedOut_; }
    void watch(OutboundConnection* connection, boost::asio::ip::tcp::resolver* resolver = nullptr) {
        connection_ = connection;
        resolver_ = resolver;
    }
    // The signal bound to a wait for answer bytes, while there is one.
    void watchRoomWait(boost::asio::cancellation_signal* wait) { roomWait_ = wait; }

    // Watches a connection (and resolver) or a wait for answer bytes for as
    // long as it lives, and stops on every way out of the scope, an
    // exception included: a cancellation already posted then finds nothing
    // that has gone with the exchange's frame.
    class Watching {
    public:
        Watching(ExchangeAbort& abort, OutboundConnection* connection,
                 boost::asio::ip::tcp::resolver* resolver = nullptr)
            : abort_(abort) {
            abort_.watch(connection, resolver);
        }
        Watching(ExchangeAbort& abort, boost::asio::cancellation_signal* wait) : abort_(abort), roomWait_(true) {
            abort_.watchRoomWait(wait);
        }
        ~Watching() {
            if (roomWait_) {
                abort_.watchRoomWait(nullptr);
            } else {
                abort_.watch(nullptr);
            }
        }
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;

    private:
        ExchangeAbort& abort_;
        bool roomWait_ = false;
    };

private:
    void fire();

    boost::asio::any_io_executor executor_;
    bool cancelled_ = false;
    bool timedOut_ = false;
    OutboundConnection* connection_ = nullptr;
    boost::asio::ip::tcp::resolver* resolver_ = nullptr;
    boost::asio::cancellation_signal* roomWait_ = nullptr;
};

}  // namespace platform::httpclient
