#pragma once
// A move-only, type-erased completion handler for a transfer: holds whatever
// handler the waiter's completion token produced until curl is done.

#include <curl/curl.h>

#include <memory>
#include <utility>

namespace platform::httpclient {

// How a transfer ended. `abandoned` is set only when a cancellation removed
// the transfer while it ran (or before it started): a cancellation that
// arrives after curl finished leaves the outcome as curl gave it.
struct Performed {
    CURLcode code = CURLE_OK;
    bool abandoned = false;
};

class Completion {
public:
    Completion() = default;
    template <typename Handler>
    explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Calls the handler once; the Completion is empty afterwards.
    void operator()(Performed result) {
        auto impl = std::move(impl_);
        impl->call(result);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(Performed result) = 0;
    };
    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void call(Performed result) override { std::move(handler)(result); }
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace platform::httpclient
