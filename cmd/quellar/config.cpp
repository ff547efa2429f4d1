/*
 * Turns the argument list into either a complete Config or an exit status with the text to print.
 * The Config starts as a copy of DefaultConfig, each flag is bound to one of its fields, and the
 * parser fills those fields while it runs. The local config therefore has to outlive the run and
 * is moved out only afterwards.
 */
#include "cmd/quellar/config.h"

#include <span>
#include <string>

#include "cmd/quellar/manual.h"
#include "platform/cli/parser.h"

namespace quellar {

// The longer strings are built during start-up, so an initialiser of a global in another source
// file must not rely on this being ready.
const Config DefaultConfig = {
    .ListenAddress = "0.0.0.0:3101",
    .KeystoneAddress = "127.0.0.1:5000",
    .KeystoneAuthUrl = "/v3/auth/tokens",
    .BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/",
    .PrometheusAddress = "127.0.0.1:9090",
    .CacheMaxSize = 1000,
    .CacheItemTTL = 120,
    .LogLevel = {},
};

namespace {

// "/usr/bin/quellar" gives "quellar"; a path without a slash is returned whole, and one that ends
// in a slash gives an empty string.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CommandLineOutcome readCommandLine(const std::vector<std::string>& argv) {
    Config config = DefaultConfig;
    const Config& d = DefaultConfig;
    platform::cli::Parser parser(argv.empty() ? "quellar" : baseName(argv.front()), "The Quellar");
    // Each flag's default text is DefaultConfig's value, so the usage shows
    // and the parser applies the one written above.
    parser.flag("listen-address", "Address to listen on.").defaultText(d.ListenAddress).into(config.ListenAddress);
    parser.flag("keystone-address", "Keystone address").defaultText(d.KeystoneAddress).into(config.KeystoneAddress);
    parser.flag("keystone-auth-url", "Keystone authentication URL")
        .defaultText(d.KeystoneAuthUrl)
        .into(config.KeystoneAuthUrl);
    parser.flag("backend-auth-url", "Backend authentication URL")
        .defaultText(d.BackendAuthUrl)
        .into(config.BackendAuthUrl);
    parser.flag("prometheus-address", "Prometheus address")
        .defaultText(d.PrometheusAddress)
        .into(config.PrometheusAddress);
    parser.flag("cache-max-size", "The maximum size of tokens cache")
        .defaultText(std::to_string(d.CacheMaxSize))
        .into(config.CacheMaxSize);
    parser.flag("cache-item-ttl", "Default cache TTL")
        .defaultText(std::to_string(d.CacheItemTTL))
        .into(config.CacheItemTTL);
    // The four names stand in the help text, in the hints and in LogLevel::Set, so a change to the
    // levels has to be made in all three.
    parser.flag("log-level", "Only log messages with the given severity or above. One of: [debug, info, warn, error]")
        .defaultText("info")
        .hints({"debug", "info", "warn", "error"})
        .into(config.LogLevel);
    parser.manual(quellarManual());

    // Skips the program's name. Taking subspan(1) of an empty span is undefined, hence the
    // separate case.
    const std::span<const std::string> args =
        argv.empty() ? std::span<const std::string>() : std::span<const std::string>(argv).subspan(1);
    // A result means that the process is to end; whatever the parser has already written into
    // config is dropped.
    if (auto exit = parser.run(args)) {
        return CommandLineOutcome{std::nullopt, exit->status, std::move(exit->out), std::move(exit->err)};
    }
    return CommandLineOutcome{std::move(config), 0, {}, {}};
}

}  // namespace quellar
