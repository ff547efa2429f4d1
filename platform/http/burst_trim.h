#pragma once
// Notices the end of a burst of connections, so that the memory they used
// can be handed back to the system. The allocator keeps freed memory of
// many small blocks (connection frames, buffers, parsed headers) in its
// heaps, and returns it only when asked; asking costs a walk over the
// heaps, so it is done once a burst has mostly gone, not per connection.

#include <atomic>
#include <cstddef>

namespace platform::http {

class BurstTrim {
public:
    // Fewer connections than this going away is no burst worth a trim.
    static constexpr std::size_t kBurst = 1000;

    void opened() {
        const std::size_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        while (live > peak && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
    }

    // A connection has ended; true when kBurst connections have gone since
    // the peak (which then starts again from here): the caller should trim
    // soon, once the rest of the burst has gone too. Only one caller is told.
    bool closed() {
        const std::size_t live = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        if (peak < live + kBurst) return false;
        return peak_.compare_exchange_strong(peak, live, std::memory_order_relaxed);
    }

private:
    std::atomic<std::size_t> live_{0};
    std::atomic<std::size_t> peak_{0};
};

}  // namespace platform::http
