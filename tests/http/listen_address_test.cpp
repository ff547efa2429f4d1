/*
 * Checks how a listen address is split into host and port, and how binding to one succeeds or
 * fails. Splitting is tested on text alone, while the bind tests open real loopback sockets and
 * compare whole error messages, so a change of wording breaks them.
 */
#include <gtest/gtest.h>

#include "platform/http/listen_address.h"

namespace platform::http {
namespace {

TEST(SplitHostPort, Forms) {
    struct Case {
        std::string address;
        std::string host;
        std::string port;
    };
    // Splitting only separates text: brackets are dropped, a service name stays a name and an
    // empty port after a colon stays empty. Only the wholly empty address gets port 80.
    const Case cases[] = {
        {"", "", "80"},
        {":9091", "", "9091"},
        {"127.0.0.1:3101", "127.0.0.1", "3101"},
        {"[::1]:3101", "::1", "3101"},
        {"localhost:http", "localhost", "http"},
        {"host:", "host", ""},
    };
    for (const auto& c : cases) {
        auto parts = splitHostPort(c.address);
        ASSERT_TRUE(parts) << c.address << ": " << parts.error();
        EXPECT_EQ(parts->host, c.host) << c.address;
        EXPECT_EQ(parts->port, c.port) << c.address;
    }
}

TEST(BindListener, MalformedAddressesNameTheirFault) {
    // Faults of form quote the whole address, while port and host failures quote just that part.
    // 99999 is a number above 65535 and so invalid; -1 is looked up as a service name. The last
    // case relies on the reserved .invalid domain never resolving.
    const std::pair<std::string, std::string> cases[] = {
        {"localhost", "listen tcp: address localhost: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x80", "listen tcp: address [::1]x80: missing port in address"},
        {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
        {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
        {"127.0.0.1:-1", "listen tcp: lookup tcp/-1: unknown port"},
        {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
        {"no-such-host.invalid:80", "listen tcp: lookup no-such-host.invalid: no such host"},
    };
    boost::asio::io_context context;
    for (const auto& [address, message] : cases) {
        auto acceptor = bindListener(context, address);
        ASSERT_FALSE(acceptor) << address;
        EXPECT_EQ(acceptor.error(), message);
    }
}

TEST(BindListener, BindsLoopbackAndReportsAddressInUse) {
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port; the acceptor must stay open so that the next two
    // binds collide with it.
    auto first = bindListener(context, "127.0.0.1:0");
    ASSERT_TRUE(first) << first.error();
    const auto port = std::to_string(first->local_endpoint().port());
    auto second = bindListener(context, "127.0.0.1:" + port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
    // An empty host means every interface, which includes the loopback address already taken. The
    // message repeats the empty host as given.
    auto wildcard = bindListener(context, ":" + port);
    ASSERT_FALSE(wildcard);
    EXPECT_EQ(wildcard.error(), "listen tcp :" + port + ": bind: address already in use");
}

}  // namespace
}  // namespace platform::http
