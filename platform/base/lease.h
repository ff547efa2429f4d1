#pragma once
// Bytes held against a budget, given back when the lease goes (RAII). The
// budget is whatever implements LeaseOwner; a lease names it, a slot in it
// and the bytes, so moving a lease along with the memory it accounts for
// (an answer's body on its way to the caller) costs no allocation.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform {

class LeaseOwner {
public:
    // Called once for every lease that goes; any thread.
    virtual void giveBack(std::uintptr_t slot, std::size_t bytes) noexcept = 0;

protected:
    ~LeaseOwner() = default;
};

class Lease {
public:
    Lease() = default;
    Lease(LeaseOwner* owner, std::uintptr_t slot, std::size_t bytes) : owner_(owner), slot_(slot), bytes_(bytes) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_), bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            reset();
            owner_ = std::exchange(other.owner_, nullptr);
            slot_ = other.slot_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    explicit operator bool() const { return owner_ != nullptr; }
    std::size_t bytes() const { return bytes_; }
    std::uintptr_t slot() const { return slot_; }

    // Lets go without giving back: the caller now accounts for the bytes,
    // which it returns.
    std::size_t release() noexcept {
        owner_ = nullptr;
        return std::exchange(bytes_, 0);
    }

    void reset() noexcept {
        if (LeaseOwner* owner = std::exchange(owner_, nullptr)) owner->giveBack(slot_, std::exchange(bytes_, 0));
    }

private:
    LeaseOwner* owner_ = nullptr;
    std::uintptr_t slot_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace platform
