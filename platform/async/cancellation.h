#pragma once
// A cancellation signal that crosses threads: the connection that carries a
// request fires it when the caller goes away; peer exchanges on any thread
// subscribe to it and abandon their work. Callbacks run on the thread that
// calls cancel(); a subscriber that lives on another executor must post
// itself there. Subscribing to an already cancelled signal calls back at once.
// A callback may still be running on the cancelling thread when its
// Subscription is reset elsewhere, so callbacks must hold what they touch
// (a shared_ptr, a posted handler), never a bare reference to a frame.
//
// `OnCancel` is the form for hot paths: it lives where it is declared, so
// neither registering nor firing allocates, and its destructor waits for a
// callback that is running on another thread, so the callback may use the
// frame that holds it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform::async {

class Cancellation;
template <class F>
class OnCancel;

namespace detail {

// A callback linked into a signal's list by its owner (OnCancel).
struct Listener {
    void (*invoke)(void* owner) noexcept = nullptr;
    void* owner = nullptr;
    Listener* prev = nullptr;
    Listener* next = nullptr;
    bool linked = false;
};

}  // namespace detail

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
    template <class F>
    friend class OnCancel;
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

    // True when this is the only handle to a signal that has not fired:
    // nobody can tell whether it is handed out again.
    bool unsharedAndQuiet() const;

private:
    template <class F>
    friend class OnCancel;
    std::shared_ptr<Subscription::State> state_;
};

struct Subscription::State {
    std::mutex mutex;
    // Set under the mutex, once; read without it where a moment's answer
    // is all that is asked (cancelled(), unsharedAndQuiet()).
    std::atomic<bool> cancelled = false;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    // OnCancel callbacks not yet run, and the one running now (on `firing`).
    detail::Listener* listeners = nullptr;
    detail::Listener* running = nullptr;
    std::thread::id firing;
    std::condition_variable ran;

    void link(detail::Listener& listener) {
        listener.next = listeners;
        if (listeners) listeners->prev = &listener;
        listeners = &listener;
        listener.linked = true;
    }
    void unlink(detail::Listener& listener) {
        if (listener.prev) listener.prev->next = listener.next;
        else listeners = listener.next;
        if (listener.next) listener.next->prev = listener.prev;
        listener.prev = listener.next = nullptr;
        listener.linked = false;
    }
};

// Runs `callback` once when the signal fires, for as long as it lives; at
// once if it has fired already. Registering and firing do not allocate.
// The destructor unregisters it; if the callback is running on another
// thread at that moment it waits until the callback has returned. A
// callback may destroy its own OnCancel.
template <class F>
class OnCancel {
public:
    OnCancel(const Cancellation& signal, F callback) : state_(signal.state_), callback_(std::move(callback)) {
        listener_.invoke = [](void* owner) noexcept { static_cast<OnCancel*>(owner)->callback_(); };
        listener_.owner = this;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->cancelled) {
                state_->link(listener_);
                return;
            }
        }
        callback_();
    }
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;
    ~OnCancel() {
        std::unique_lock lock(state_->mutex);
        if (listener_.linked) {
            state_->unlink(listener_);
            return;
        }
        if (state_->running == &listener_ && state_->firing != std::this_thread::get_id()) {
            state_->ran.wait(lock, [this] { return state_->running != &listener_; });
        }
    }

private:
    detail::Listener listener_;
    std::shared_ptr<Subscription::State> state_;
    F callback_;
};

inline Cancellation::Cancellation() : state_(std::make_shared<Subscription::State>()) {}

inline bool Cancellation::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

inline void Cancellation::cancel() {
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->cancelled.load(std::memory_order_relaxed)) return;
        state_->cancelled.store(true, std::memory_order_release);
        callbacks.swap(state_->callbacks);
        state_->firing = std::this_thread::get_id();
        while (detail::Listener* listener = state_->listeners) {
            state_->unlink(*listener);
            state_->running = listener;
            lock.unlock();
            listener->invoke(listener->owner);  // may destroy the listener
            lock.lock();
            state_->running = nullptr;
            state_->ran.notify_all();
        }
    }
    for (auto& [id, callback] : callbacks) callback();
}

inline bool Cancellation::unsharedAndQuiet() const {
    if (state_.use_count() != 1) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->cancelled;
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
