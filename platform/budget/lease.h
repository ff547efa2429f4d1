#pragma once
// Bytes held against a budget, given back when the lease goes (RAII). The
// budget is whatever implements LeaseOwner; a lease names it, a slot in it
// (what the owner needs to know whose bytes they are) and the bytes, so
// moving a lease along with the memory it accounts for (an answer's body on
// its way to the caller) costs no allocation.
//
// A lease may grow, when its owner has more to give at once (growTo: a
// budget that refuses rather than waits), and shrink, giving back what it
// no longer needs.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform::budget {

class LeaseOwner {
public:
    // Called once for every lease that goes, and for what a lease gives back
    // as it shrinks; any thread.
    virtual void giveBack(std::uintptr_t slot, std::size_t bytes) noexcept = 0;
    // Takes `bytes` more for a lease of `slot`, at once or not at all.
    virtual bool takeMore(std::uintptr_t /*slot*/, std::size_t /*bytes*/) noexcept { return false; }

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

    // Holds `bytes` in all; false, holding what it held, when its owner has
    // no more to give at once.
    bool growTo(std::size_t bytes) noexcept {
        if (bytes <= bytes_) return true;
        if (owner_ == nullptr || !owner_->takeMore(slot_, bytes - bytes_)) return false;
        bytes_ = bytes;
        return true;
    }

    // Gives back what is held beyond `bytes`, and keeps the lease.
    void shrinkTo(std::size_t bytes) noexcept {
        if (owner_ == nullptr || bytes >= bytes_) return;
        owner_->giveBack(slot_, bytes_ - bytes);
        bytes_ = bytes;
    }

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

}  // namespace platform::budget
