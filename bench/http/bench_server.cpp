// Serves the router's own answers and one routed query path with a fixed
// small JSON body, so that load tests measure the server and router alone.
//
//   http-bench-server [--listen-address=HOST:PORT] [--threads=N]

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

constexpr std::string_view kBody = R"({"status":"success","data":{"resultType":"vector","result":[]}})";

platform::http::Handler standIn() {
    return [](platform::http::Request&, platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.setHeader("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(kBody);
        co_return;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1:9095";
    platform::http::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--listen-address=")) {
            address = arg.substr(17);
        } else if (arg.starts_with("--threads=")) {
            options.threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
        } else {
            std::cerr << "usage: http-bench-server [--listen-address=HOST:PORT] [--threads=N]\n";
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    platform::http::Router router;
    router.handle("GET", "/api/v1/query", standIn());
    router.handle("POST", "/api/v1/query", standIn());

    auto server = platform::http::Server::listen(
        address, [&router](platform::http::Request& r, platform::http::ResponseWriter& w) { return router.serve(r, w); },
        options);
    if (!server) {
        std::cerr << "Failed to initialize http server: " << server.error() << '\n';
        return 1;
    }
    std::cout << "listening on port " << server.value()->port() << std::endl;
    auto served = server.value()->serve();
    std::cerr << "Failed to initialize http server: " << (served ? std::string("serving stopped") : served.error())
              << '\n';
    return 1;
}
