/*
 * Delivers lines to a sink function if one is set, else to a file descriptor.
 */
#include "platform/logfmt/writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform::logfmt {

Writer::Writer(int fd) : fd_(fd) {}

Writer::Writer(Sink sink) : sink_(std::move(sink)) {}

Status Writer::write(std::string_view line) {
    // The lock is held during the sink call too, so a sink must not write to this same writer.
    const std::lock_guard lock(mutex_);
    if (sink_) return sink_(line);
    return writeToFd(line);
}

Status Writer::writeToFd(std::string_view line) const {
    while (!line.empty()) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return Failure{"write log line: " + std::system_category().message(errno)};
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return okStatus();
}

}  // namespace platform::logfmt
