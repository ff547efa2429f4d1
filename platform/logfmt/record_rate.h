#pragma once
// A bound on how often records of one kind are written: at most one per
// interval, each written record telling how many of its kind were left out
// since the one before. For the records an outsider can cause at will (a
// caller hanging up), so that nobody outside decides how much is logged.
// Safe to use from any number of threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace platform::logfmt {

class RecordRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecordRate(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
    RecordRate(const RecordRate&) = delete;
    RecordRate& operator=(const RecordRate&) = delete;

    // Whether a record may be written at `now`: nullopt to leave it out,
    // otherwise how many were left out since the last one written.
    std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (written_ && now - last_ < interval_) {
            ++leftOut_;
            return std::nullopt;
        }
        written_ = true;
        last_ = now;
        const std::uint64_t leftOut = leftOut_;
        leftOut_ = 0;
        return leftOut;
    }

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    bool written_ = false;
    Clock::time_point last_{};
    std::uint64_t leftOut_ = 0;
};

}  // namespace platform::logfmt
