#pragma once
// One bound on the memory of request headers in progress, shared by all
// connections of a server. A connection reads a header of up to
// kFreeBytes on its own; a larger one needs room from here for as long as
// its request is served, counted at kCostPerByte (the bytes as received,
// their parsed fields, the request's copy of them). With no room left, the
// larger header is refused at once rather than waited for: honest headers
// are far below kFreeBytes, and a wait would let the few who send large
// ones hold up everyone else.

#include <atomic>
#include <cstddef>
#include <utility>

namespace platform::http {

class HeaderRoom {
public:
    static constexpr std::size_t kFreeBytes = 16 * 1024;
    static constexpr std::size_t kCostPerByte = 3;

    explicit HeaderRoom(std::size_t capacity) : capacity_(capacity) {}
    HeaderRoom(const HeaderRoom&) = delete;
    HeaderRoom& operator=(const HeaderRoom&) = delete;

    // What a header held in a buffer of `capacity` bytes takes from the room.
    static std::size_t cost(std::size_t capacity) {
        return capacity > kFreeBytes ? (capacity - kFreeBytes) * kCostPerByte : 0;
    }

    // Room held by one connection; given back when it goes (RAII).
    class Lease {
    public:
        Lease() = default;
        explicit Lease(HeaderRoom& room) : room_(&room) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        std::size_t bytes() const { return bytes_; }
        // Holds `bytes` in all; false, holding what it held, when more is not free.
        bool growTo(std::size_t bytes) {
            if (bytes <= bytes_) return true;
            if (!room_->take(bytes - bytes_)) return false;
            bytes_ = bytes;
            return true;
        }
        // Gives back what is held beyond `bytes`.
        void shrinkTo(std::size_t bytes) {
            if (bytes >= bytes_) return;
            room_->used_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
            bytes_ = bytes;
        }
        void reset() {
            if (bytes_ != 0) room_->used_.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
        }

    private:
        HeaderRoom* room_ = nullptr;
        std::size_t bytes_ = 0;
    };

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    bool take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (capacity_ - used < bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace platform::http
