// Start-up: settings, central object, routes, then serve until serving fails.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quellar/config.h"
#include "cmd/quellar/quellar.h"
#include "platform/http/server.h"
#include "platform/httpclient/curl_global.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("quellar");

    auto commandLine = quellar::readCommandLine(args);
    if (!commandLine.config) {
        std::cout << commandLine.out << std::flush;
        std::cerr << commandLine.err << std::flush;
        return commandLine.exitStatus;
    }

    // A caller that hangs up must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    platform::httpclient::CurlGlobal curl;

    auto q = quellar::NewQuellar(*std::move(commandLine.config));
    if (!q) {
        std::cerr << "Failed to initialize quellar: " << q.error() << '\n';
        return 1;
    }
    auto router = quellar::NewRouter(*q.value());

    auto server = platform::http::Server::listen(
        q.value()->cfg.ListenAddress,
        [&router](platform::http::Request& r, platform::http::ResponseWriter& w) { return router.serve(r, w); },
        platform::http::ServerOptions{});
    if (!server) {
        std::cerr << "Failed to initialize http server: " << server.error() << '\n';
        return 1;
    }
    auto served = server.value()->serve();
    std::cerr << "Failed to initialize http server: " << (served ? std::string("serving stopped") : served.error())
              << '\n';
    return 1;
}
