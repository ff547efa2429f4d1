#pragma once
// A cancellation signal that crosses threads: the connection that carries a
// request fires it when the caller goes away; peer exchanges on any thread
// subscribe to it and abandon their work. Callbacks run on the thread that
// calls cancel(); a subscriber that lives on another executor must post
// itself there. Subscribing to an already cancelled signal calls back at once.
// A callback may still be running on the cancelling thread when its
// Subscription is reset elsewhere, so callbacks must hold what they touch
// (a shared_ptr, a posted handler), never a bare reference to a frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::async {

class Cancellation;

// Keeps a callback registered for as long as it lives (RAII).
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void reset();

private:
    friend class Cancellation;
    struct State;
    Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
};

// Cheap to copy: copies share one signal.
class Cancellation {
public:
    Cancellation();

    // A signal that nobody ever fires.
    static Cancellation never() { return Cancellation(); }

    bool cancelled() const;
    // Fires the signal once; later calls do nothing.
    void cancel();
    // Registers `callback`; it runs at most once. If the signal has already
    // fired, runs it before returning.
    [[nodiscard]] Subscription subscribe(std::function<void()> callback) const;

private:
    std::shared_ptr<Subscription::State> state_;
};

struct Subscription::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
};

inline Cancellation::Cancellation() : state_(std::make_shared<Subscription::State>()) {}

inline bool Cancellation::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

inline void Cancellation::cancel() {
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
}

inline Subscription Cancellation::subscribe(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            auto id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(callback));
            return Subscription(state_, id);
        }
    }
    callback();
    return Subscription();
}

inline Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

inline Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

inline Subscription::~Subscription() { reset(); }

inline void Subscription::reset() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

}  // namespace platform::async
