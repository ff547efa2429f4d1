#pragma once
// A blocking loopback client over plain sockets, for sending exactly the
// bytes a test wants (junk included) and reading replies with timeouts, so
// that a server fault shows as a failed test rather than a hang.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http::testing {

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port, int timeoutSeconds = 10);
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Shuts down our sending side; the server sees EOF.
    void shutdownWrite();
    // One reply; a reply to HEAD has no body whatever its Content-Length.
    // nullopt when the connection ends or times out first.
    std::optional<Reply> readReply(bool head = false);
    // Sends `request` and reads the one reply to it; nullopt when the send
    // fails or no reply comes.
    std::optional<Reply> exchange(std::string_view request, bool head = false);
    // True when the server closes the connection (EOF or reset) before the
    // timeout; whatever arrives before that is discarded.
    bool waitForClose();
    void close();
    // Goes away with a reset rather than an orderly end of stream.
    void abort();

private:
    bool fill();
    int fd_ = -1;
    std::string pending_;
};

// "GET path HTTP/1.1" with a Host header and optional extra header lines.
std::string get(std::string_view path, std::string_view extra = "");

// Raises the soft descriptor limit to at least `wanted` if the hard limit allows.
void raiseFdLimit(std::uint64_t wanted);

}  // namespace platform::http::testing
