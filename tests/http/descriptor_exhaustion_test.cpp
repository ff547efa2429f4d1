// Its own process: it lowers the descriptor limit. A caller already in the
// backlog when the process ran out of descriptors is accepted once they are
// free again, without another caller having to arrive first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_server.h"

namespace platform::http {
namespace {

using testing::RawClient;
using testing::TestServer;
using testing::testOptions;
using testing::get;

std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

std::size_t openSockets() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            n += len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:");
        }
        ::closedir(d);
    }
    return n;
}

TEST(DescriptorExhaustion, ACallerQueuedWhileDescriptorsRanOutIsServedOnceTheyAreFree) {
    TestServer server(
        [](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
            w.write("ok " + r.path);
            co_return;
        },
        testOptions(1));
    const std::size_t listening = openSockets();
    {
        RawClient warm(server.port());
        ASSERT_TRUE(warm.exchange(get("/warm")));
    }
    // The server closes its side of the warm-up connection in its own time.
    // A descriptor freed that way after the count below would let the
    // caller in early, into the last descriptor, where the next accept's
    // EMFILE rightly evicts it as the connection waiting longest for a
    // request: the case is about a caller that waits out the exhaustion.
    for (int i = 0; i < 500 && openSockets() > listening; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(openSockets(), listening);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = openDescriptors() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    // One descriptor for the caller's own socket; none left for the server's side.
    ::close(fillers.back());
    fillers.pop_back();
    RawClient caller(server.port(), 3);
    ASSERT_TRUE(caller.connected());
    // The server meets EMFILE and pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Descriptors are free again; nobody else connects.
    auto reply = caller.exchange(get("/queued"));
    ASSERT_TRUE(reply) << "the caller accepted during exhaustion was never served";
    EXPECT_EQ(reply->body, "ok /queued");
}

}  // namespace
}  // namespace platform::http
