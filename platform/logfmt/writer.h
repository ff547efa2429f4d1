#pragma once
// Where finished lines go: a file descriptor (standard error unless told
// otherwise) or, for tests, a function. Each line is handed over whole under
// a lock, so lines of different threads never mix.

#include <functional>
#include <mutex>
#include <string_view>

#include "platform/base/result.h"

namespace platform::logfmt {

class Writer {
public:
    using Sink = std::function<Status(std::string_view line)>;

    // Writes to fd, which must stay open as long as the writer is used.
    explicit Writer(int fd = 2);
    explicit Writer(Sink sink);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Hands the whole line over in one write call; a short write (possible on a
    // pipe for long lines) is completed before the lock is released.
    Status write(std::string_view line);

private:
    Status writeToFd(std::string_view line) const;

    std::mutex mutex_;
    int fd_ = -1;
    Sink sink_;
};

}  // namespace platform::logfmt
