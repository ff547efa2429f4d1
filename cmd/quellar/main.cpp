// Start-up: settings, central object, routes, then serve until serving fails.

#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quellar/config.h"
#include "cmd/quellar/routes.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("quellar");

    auto commandLine = quellar::readCommandLine(args);
    if (!commandLine.config) {
        std::cout << commandLine.out << std::flush;
        std::cerr << commandLine.err << std::flush;
        return commandLine.exitStatus;
    }

    // Bodies, expression trees and replies of a burst are megabytes each:
    // served from mmap, they go back to the system when freed. Left to
    // itself, glibc raises the mmap threshold after the first such free and
    // keeps later ones in heaps that it seldom returns, so the process would
    // stay at its peak long after the burst.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

    // A caller that hangs up must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto q = quellar::NewQuellar(*std::move(commandLine.config));
    if (!q) {
        std::cerr << "Failed to initialize quellar: " << q.error() << '\n';
        return 1;
    }
    auto router = quellar::NewRouter(*q.value());

    auto server = platform::http::Server::listen(
        q.value()->cfg.ListenAddress,
        [&router](platform::http::Request& r, platform::http::RequestBody& body, platform::http::ResponseWriter& w) {
            return router.serve(r, body, w);
        },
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
