#pragma once
// The rule for a caller that takes its reply slowly. A reply holds its
// memory (an answer's room in the answer budget among it) until it has been
// handed over, so a caller must not be able to hold it for as long as it
// likes by taking a few bytes now and then. After a grace period from the
// start of the reply, the caller must have taken at least `floor` bytes per
// second on average since that start; once it falls behind, the reply is
// abandoned and the connection closed. "Taken" counts what left the
// server's socket for the caller's side (acknowledged by it), not what
// waits in the server's send queue, so the kernel's buffers give no credit.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstddef>

namespace platform::http {

class SendPace {
public:
    using Clock = std::chrono::steady_clock;

    SendPace(Clock::time_point start, std::chrono::milliseconds grace, std::size_t floorBytesPerSecond)
        : start_(start), grace_(grace), floor_(floorBytesPerSecond) {}

    // When a caller that has taken `taken` bytes falls behind the floor.
    Clock::time_point behindAt(std::size_t taken) const {
        if (floor_ == 0) return Clock::time_point::max();
        const auto credit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(taken) / static_cast<double>(floor_)));
        return start_ + grace_ + credit;
    }

    // Of `written` bytes of the reply handed to the socket `fd`, those the
    // caller's side has taken: the rest is still in the send queue.
    static std::size_t taken(int fd, std::size_t written) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        const auto q = static_cast<std::size_t>(queued);
        return q >= written ? 0 : written - q;
    }

private:
    Clock::time_point start_;
    std::chrono::milliseconds grace_;
    std::size_t floor_;
};

}  // namespace platform::http
