/*
 * Implements a blocking HTTP test client on a loopback socket. Received bytes gather in pending_,
 * from which readReply cuts one reply at a time, leaving the surplus for the next call. Socket
 * timeouts turn a silent server into a failed call, and failures come back as false or nullopt
 * rather than exceptions.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform::http::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a name that is only a prefix of another
    // does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// A failed socket or connect leaves fd_ at -1, which connected() reports; nothing is thrown.
RawClient::RawClient(std::uint16_t port, int timeoutSeconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Without this both objects would close the same descriptor, for instance when a vector of
    // clients grows.
    other.fd_ = -1;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, as when the destructor follows an explicit close() or
    // abort().
    fd_ = -1;
}

void RawClient::abort() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. The call may take only part of the bytes, hence the
        // loop.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Appends whatever one receive yields; end of stream, an error and a timeout all return false.
bool RawClient::fill() {
    char buf[16384];
    for (;;) {
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<Reply> RawClient::readReply(bool head) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    Reply reply;
    // This view points into pending_, so the status and fields are copied into the reply before
    // the erase below.
    std::string_view header(pending_.data(), end);
    auto lineEnd = header.find("\r\n");
    std::string_view statusLine = header.substr(0, lineEnd);
    // The shortest usable line is like "HTTP/1.1 200": the code takes three digits at offset 9,
    // which makes 12 characters.
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = static_cast<unsigned>(std::atoi(std::string(statusLine.substr(9, 3)).c_str()));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : header.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto eol = rest.find("\r\n");
        auto line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pending_.erase(0, end + 4);
    // Only Content-Length gives a reply a body; without it the body is empty and later bytes stay
    // in pending_.
    std::size_t length = 0;
    if (auto cl = reply.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // A HEAD reply may announce a length without sending a body, and waiting for it would run into
    // the timeout. After a 100 the next readReply returns the final reply.
    if (head || reply.status == 100) length = 0;
    while (pending_.size() < length) {
        if (!fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

bool RawClient::waitForClose() {
    pending_.clear();
    char buf[16384];
    for (;;) {
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // A reset counts as closed; a receive that times out sets another errno and gives false.
        return errno == ECONNRESET || errno == EPIPE;
    }
}

std::optional<Reply> RawClient::exchange(std::string_view request, bool head) {
    if (!send(request)) return std::nullopt;
    return readReply(head);
}

std::string get(std::string_view path, std::string_view extra) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

void raiseFdLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    // Capped at the hard limit, so the result can still be below what was wanted; no failure is
    // reported.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform::http::testing
