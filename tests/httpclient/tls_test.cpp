// TLS verification of a curl client against a stand-in with a
// self-signed certificate made for "localhost" only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/httpclient/curl_global.h"
#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using ::platform::httpclient::test_support::runExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::platform::httpclient::test_support::curlClientConfig;
using ::testing::HasSubstr;

class TlsTest : public test_support::StandInSuite {
protected:
    static void SetUpTestSuite() {
        startCurl();
        char pattern[] = "/tmp/httpclient-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost -keyout " +
                                    dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        startServer({"--tls", cert(), dir_ + "/key.pem"});
    }
    static void TearDownTestSuite() {
        stopAll();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    static std::string cert() { return dir_ + "/cert.pem"; }
    static std::string localhostUrl(const std::string& path) {
        return "https://localhost:" + std::to_string(server().portA()) + path;
    }
    static std::string ipUrl(const std::string& path) { return server().urlA(path, "https"); }

    asio::io_context io_;

private:
    static inline std::string dir_;
};

TEST_F(TlsTest, VerifiesChainAndName) {
    ClientConfig untrusted = curlClientConfig();
    untrusted.caFile.clear();
    untrusted.caDir.clear();
    ClientConfig trusted = curlClientConfig();
    trusted.caFile = cert();
    struct Case {
        const char* name;
        const ClientConfig& config;
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"self-signed, not trusted", untrusted, localhostUrl("/echo"), false},
        {"trusted, name matches", trusted, localhostUrl("/echo"), true},
        {"trusted, name does not match", trusted, ipUrl("/echo"), false},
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
            EXPECT_THAT(response.error(), HasSubstr("Get \"" + c.url + "\": ")) << c.name;
            EXPECT_THAT(response.error(), ::testing::AnyOf(HasSubstr("SSL"), HasSubstr("certificate")))
                << c.name;
        }
    }
}

}  // namespace
}  // namespace platform::httpclient
