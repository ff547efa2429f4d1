#pragma once
// The mutex of what every worker touches on a request's path (the budgets,
// the per-tenant lines, coalesced calls): its sections are a few dozen
// instructions, and the workers run on cores of their own, so a worker that
// finds it taken spins for a moment (glibc's adaptive mutex) instead of
// going to sleep in the kernel at once, which would cost two system calls
// and a wake-up for a wait of well under a microsecond.

#include <cstddef>

#include <pthread.h>

namespace platform::async {

// The mutex begins a cache line of its own, and the state it guards
// follows it there: the workers take turns on that line, and whatever its
// structure holds before it (a vtable pointer, its bounds), which they read
// without the lock, stays on a line nobody writes. Otherwise each read of
// those misses the cache whenever the other worker has just taken the lock.
inline constexpr std::size_t kSharedLineBytes = 64;

class alignas(kSharedLineBytes) AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    // Lockable, for std::lock_guard and std::unique_lock. An adaptive mutex
    // fails only when misused (not owned, or uninitialised).
    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace platform::async
