/*
 * Reads the whole file into memory with POSIX calls and only then cuts it into arguments, so a
 * read error gives a failure and no partial list.
 */
#include "platform/cli/args_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/strconv/quote.h"

namespace platform::cli {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A failed open leaves a negative descriptor, which must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string reason(int error) { return std::system_category().message(error); }

std::vector<std::string> splitLines(std::string_view content) {
    std::vector<std::string> args;
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // Cut off before the line is examined, so skipping a comment still moves the loop on. A
        // final newline adds no argument: "a\n\nb\n" gives a, an empty one and b.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '#') continue;
        args.emplace_back(line);
    }
    return args;
}

}  // namespace

Result<std::vector<std::string>> readArgsFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return Failure{"failed to open arguments file " + strconv::quote(path) + ": " + reason(errno)};
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            return Failure{"failed to read arguments from " + strconv::quote(path) + ": " + reason(errno)};
        }
        // A read may end in the middle of a line, so splitting waits for the full content.
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return splitLines(content);
}

}  // namespace platform::cli
