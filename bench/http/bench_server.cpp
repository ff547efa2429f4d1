// Serves the router's own answers and one routed query path with a fixed
// small JSON body, so that load tests measure the server and router alone.
//
//   http-bench-server [--listen-address=HOST:PORT] [--threads=N]

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/parser.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

// A successful Prometheus instant-query answer with an empty result, so every reply has the same
// few bytes.
constexpr std::string_view kBody = R"({"status":"success","data":{"resultType":"vector","result":[]}})";

platform::http::Handler standIn() {
    return [](platform::http::Request&, platform::http::RequestBody&, platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.setHeader("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(kBody);
        // With nothing to await, this statement is what makes the lambda a coroutine; without it
        // the body would not yield the awaitable it declares.
        co_return;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1:9095";
    std::int64_t threads = 0;
    platform::cli::Parser parser("http-bench-server", "Serves fixed answers for load tests of the HTTP server.");
    parser.flag("listen-address", "Address to listen on.").defaultText(address).into(address);
    parser.flag("threads", "Threads serving connections; 0 means one per hardware thread.").defaultText("0").into(threads);
    // Skips the program's name; the min keeps the range valid and empty when argc is 0.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (auto exit = parser.run(args)) {
        std::cout << exit->out << std::flush;
        std::cerr << exit->err << std::flush;
        return exit->status;
    }
    // Checked before the narrowing cast: 4294967296 would otherwise wrap to 0 and pass for one
    // thread per hardware thread.
    if (threads < 0 || threads > std::int64_t{std::numeric_limits<unsigned>::max()}) {
        std::cerr << "http-bench-server: --threads is out of range\n";
        return 2;
    }
    platform::http::ServerOptions options;
    options.threads = static_cast<unsigned>(threads);
    // A write to a connection the client has closed would otherwise raise SIGPIPE and end the
    // process in mid-test.
    std::signal(SIGPIPE, SIG_IGN);

    platform::http::Router router;
    router.handle("GET", "/api/v1/query", standIn());
    router.handle("POST", "/api/v1/query", standIn());

    // The handler holds the router by reference, so the router is declared before the server and
    // outlives it.
    auto server = platform::http::Server::listen(
        address, [&router](platform::http::Request& r, platform::http::RequestBody& body, platform::http::ResponseWriter& w) {
            return router.serve(r, body, w);
        },
        options);
    if (!server) {
        std::cerr << "Failed to initialize http server: " << server.error() << '\n';
        return 1;
    }
    // endl flushes, so a script reading a pipe sees the line before serve() blocks.
    std::cout << "listening on port " << server.value()->port() << std::endl;
    auto served = server.value()->serve();
    // Any return from serve() ends the run with status 1, with or without an error.
    std::cerr << "Failed to initialize http server: " << (served ? std::string("serving stopped") : served.error())
              << '\n';
    return 1;
}
