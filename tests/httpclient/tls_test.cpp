// A bounded (validation) client against a TLS stand-in with a self-signed
// certificate made for "localhost" only: verification of chain and name
// with the authorities it is given, and its verified connections kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/httpclient/connection_pool.h"
#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using ::platform::httpclient::test_support::runExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::platform::httpclient::test_support::boundedClientConfig;
using ::testing::HasSubstr;

// Makes the certificates and starts the server once for the suite. SetUpTestSuite returns early
// when a step fails, which leaves server_ null, and the base's SetUp then fails the tests with a
// message instead of running them.
class TlsTest : public test_support::StandInSuite {
protected:
    // Hides the base's version, so that the server starts with arguments and only after the files
    // they name exist.
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/httpclient-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        // The certificate is self-signed, so giving cert.pem as caFile is enough to trust it. Its
        // only alternative name is DNS:localhost, with no IP entry, which is what makes ipUrl fail
        // the name check. With -nodes the key has no passphrase, so nothing prompts for one.
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost -keyout " +
                                    dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        // A directory of authorities holding the certificate, one holding
        // nothing, and an unrelated authority.
        const std::string directories = "mkdir " + dir_ + "/trusted " + dir_ + "/empty && cp " + cert() + " " + dir_ +
                                        "/trusted/ && openssl rehash " + dir_ + "/trusted >/dev/null 2>&1";
        const std::string other = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout " +
                                  dir_ + "/other-key.pem -out " + dir_ + "/other.pem >/dev/null 2>&1";
        if (std::system(directories.c_str()) != 0 || std::system(other.c_str()) != 0) return;
        startServer({"--tls", cert(), dir_ + "/key.pem"});
    }
    static void TearDownTestSuite() {
        // The server goes first, since it was started with files from this directory. dir_ is
        // empty when mkdtemp failed, and then there is nothing to remove.
        stopAll();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    static std::string cert() { return dir_ + "/cert.pem"; }
    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    static std::string localhostUrl(const std::string& path) {
        return "https://localhost:" + std::to_string(server().portA()) + path;
    }
    static std::string ipUrl(const std::string& path) { return server().urlA(path, "https"); }

    asio::io_context io_;

private:
    static inline std::string dir_;
};

TEST_F(TlsTest, VerifiesChainAndName) {
    ClientConfig untrusted = boundedClientConfig();
    untrusted.caFile.clear();
    untrusted.caDir.clear();
    ClientConfig trusted = boundedClientConfig();
    trusted.caFile = cert();
    ClientConfig trustedDirectory = boundedClientConfig();
    // OpenSSL looks up authorities in a directory by file names made from a hash of the subject.
    // The rehash in SetUpTestSuite creates those names; the bare copy of cert.pem would not be
    // found.
    trustedDirectory.caDir = path("trusted");
    ClientConfig onlyOthers = boundedClientConfig();
    onlyOthers.caFile = path("other.pem");
    onlyOthers.caDir = path("empty");
    struct Case {
        const char* name;
        // A reference, so the four configs above have to outlive the cases.
        const ClientConfig& config;
        std::string url;
        bool ok;
        // The failure says which check failed, for the operator.
        std::string why;
    };
    const Case cases[] = {
        {"self-signed, not trusted", untrusted, localhostUrl("/echo"), false, ": self-signed certificate"},
        {"trusted, name matches", trusted, localhostUrl("/echo"), true, ""},
        {"trusted, name does not match", trusted, ipUrl("/echo"), false, ": IP address mismatch"},
        {"trusted through a directory", trustedDirectory, localhostUrl("/echo"), true, ""},
        {"a file and a directory, neither with it", onlyOthers, localhostUrl("/echo"), false,
         ": self-signed certificate"},
    };
    for (const auto& c : cases) {
        const HttpClient client(c.config);
        auto response = runExchange(io_, client, {"GET", c.url, {}, {}});
        if (c.ok) {
            ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
            EXPECT_EQ(response->status, 200) << c.name;
            EXPECT_THAT(response->body, HasSubstr("target /echo\n")) << c.name;
        } else {
            ASSERT_FALSE(response.ok()) << c.name;
            // Only the front and the end of the text are fixed; what the TLS library puts between
            // them is left open.
            EXPECT_THAT(response.error(), HasSubstr("Get \"" + c.url + "\": SSL connect error: ")) << c.name;
            EXPECT_THAT(response.error(), ::testing::EndsWith(c.why)) << c.name;
        }
    }
}

// Validations go on one verified connection for as long as their replies
// are read to the end; a reply left unread or cut short ends its connection.
TEST_F(TlsTest, KeepsVerifiedConnectionsWhoseRepliesWereRead) {
    ClientConfig config = boundedClientConfig();
    config.caFile = cert();
    const HttpClient client(config);
    const HttpClient observer(config);
    auto accepted = [&] {
        auto reply = runExchange(io_, observer,
                                 {"GET", "https://localhost:" + std::to_string(server().portB()) +
                                             "/accepted?of=" + std::to_string(server().portA()), {}, {}});
        return reply.ok() ? std::stoi(reply->body) : -1;
    };
    struct Step {
        std::string path;
        long status;
        bool cutShort;
        bool newConnection;
    };
    const Step steps[] = {
        {"/status/200", 200, false, true},
        {"/status/200", 200, false, false},
        {"/status/404", 404, false, false},  // left unread: closed after it
        {"/status/200", 200, false, true},
        {"/cut?code=200&length=100&body=x", 200, true, false},
        {"/status/200", 200, false, true},
        {"/status/200", 200, false, false},
    };
    int before = accepted();
    for (const auto& step : steps) {
        ClientRequest request{"GET", localhostUrl(step.path), {}, {}};
        request.readBodyOnlyForStatus = 200;
        request.keepBodyCutShort = true;
        auto reply = runExchange(io_, client, std::move(request));
        ASSERT_TRUE(reply.ok()) << step.path << ": " << reply.error();
        EXPECT_EQ(reply->status, step.status) << step.path;
        EXPECT_EQ(reply->bodyCutShort, step.cutShort) << step.path;
        const int now = accepted();
        EXPECT_EQ(now - before, step.newConnection ? 1 : 0) << step.path;
        before = now;
    }
}

// Connections per tenant stay cheap: a new connection to an origin resumes
// the TLS session of an earlier one, whichever tenant that served, also when
// the earlier connection ended without a close_notify (as pooled ones do).
TEST_F(TlsTest, NewConnectionsResumeTheOriginsSession) {
    ClientConfig config = boundedClientConfig();
    config.caFile = cert();
    const HttpClient client(config);
    struct Step {
        const char* tenant;
        bool close;  // the stand-in closes the connection after the reply
        const char* session;
    };
    const Step steps[] = {
        {"a", true, "full"},      // nothing to resume yet
        {"a", false, "resumed"},  // a new connection: the first one is gone
        {"b", false, "resumed"},  // another tenant's new connection
        {"a", false, "resumed"},  // the second connection, kept for "a"
    };
    for (const auto& step : steps) {
        ClientRequest request{"GET", localhostUrl("/tls-session"), {}, {}};
        if (step.close) request.headers.emplace_back("Connection", "close");
        request.tenant = step.tenant;
        auto reply = runExchange(io_, client, std::move(request));
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->body, step.session) << step.tenant;
    }
}

// A TLS record that arrives while a connection is idle (here a whole second
// reply nobody asked for) is seen when the connection is taken, long before
// any sweep: the next exchange goes on a new connection and gets its own reply.
TEST_F(TlsTest, RecordsArrivingWhileIdleAreSeenWhenTheConnectionIsTaken) {
    ClientConfig config = boundedClientConfig();
    config.caFile = cert();
    config.idleSweepInterval = std::chrono::minutes(10);
    const HttpClient client(config);
    for (const char* path : {"/stray-after?ms=50", "/then-close"}) {
        auto first = runExchange(io_, client, {"GET", localhostUrl(path), {}, {}});
        ASSERT_TRUE(first.ok()) << path << ": " << first.error();
        test_support::idleFor(io_, std::chrono::milliseconds(300));
        auto second = runExchange(io_, client, {"GET", localhostUrl("/tls-session"), {}, {}});
        ASSERT_TRUE(second.ok()) << path << ": " << second.error();
        EXPECT_EQ(second->body, "resumed") << path << ": not a new connection's own reply";
    }
}

}  // namespace
}  // namespace platform::httpclient
