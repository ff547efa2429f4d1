// The floor under quellar's figures in run-comparison.sh: a reverse proxy
// on the same stack and runtime model (Boost.Asio coroutines, Beast's parser
// and serializer, one io_context per worker without I/O locking, a
// keep-alive pool of backend connections per worker), which does nothing
// but relay: no authentication, no rewriting, no budgets, no lines, no time
// limits. What it costs per request is what the stack itself costs.
//
// It is a measuring tool, not a proxy to run: it trusts the backend and
// bounds nothing.
//
//   minimal-proxy --listen-address=127.0.0.1:PORT --backend-address=127.0.0.1:PORT [--threads=N]
//
// Each worker has a listener of its own on the same port (SO_REUSEPORT), so
// the kernel spreads the callers' connections over the workers.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/cli/parser.h"
#include "platform/http/usable_cpus.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Worker {
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    tcp::acceptor acceptor{context};
    tcp::endpoint backend;
    std::vector<tcp::socket> idle;  // reused last in, first out
};

asio::awaitable<bool> exchange(Worker& worker, http::request<http::string_body>& request,
                               http::response<http::string_body>& response) {
    tcp::socket upstream(worker.context);
    if (!worker.idle.empty()) {
        upstream = std::move(worker.idle.back());
        worker.idle.pop_back();
    } else {
        auto [connectError] = co_await upstream.async_connect(worker.backend, kTuple);
        if (connectError) co_return false;
        upstream.set_option(tcp::no_delay(true));
    }
    request.keep_alive(true);
    auto [writeError, written] = co_await http::async_write(upstream, request, kTuple);
    if (writeError) co_return false;
    boost::beast::flat_buffer buffer;
    auto [readError, read] = co_await http::async_read(upstream, buffer, response, kTuple);
    if (readError) co_return false;
    if (response.keep_alive() && buffer.size() == 0) worker.idle.push_back(std::move(upstream));
    co_return true;
}

asio::awaitable<void> serve(Worker& worker, tcp::socket caller) {
    caller.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [readError, read] = co_await http::async_read(caller, buffer, request, kTuple);
        if (readError) co_return;
        const bool keepAlive = request.keep_alive();
        http::response<http::string_body> response;
        if (!co_await exchange(worker, request, response)) {
            response = {};
            response.result(http::status::bad_gateway);
            response.version(11);
        }
        response.keep_alive(keepAlive);
        response.prepare_payload();
        auto [writeError, written] = co_await http::async_write(caller, response, kTuple);
        if (writeError || !keepAlive) co_return;
    }
}

asio::awaitable<void> acceptLoop(Worker& worker) {
    for (;;) {
        auto [error, caller] = co_await worker.acceptor.async_accept(kTuple);
        if (error) continue;
        asio::co_spawn(worker.context, serve(worker, std::move(caller)), asio::detached);
    }
}

tcp::endpoint endpointOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return {asio::ip::make_address(address.substr(0, colon)),
            static_cast<unsigned short>(std::stoul(address.substr(colon + 1)))};
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:9096";
    std::string backend = "127.0.0.1:9090";
    std::int64_t threads = 0;
    platform::cli::Parser parser("minimal-proxy", "Relays requests to one backend, as a floor for proxy benchmarks.");
    parser.flag("listen-address", "Address to listen on.").defaultText(listen).into(listen);
    parser.flag("backend-address", "Address of the backend.").defaultText(backend).into(backend);
    parser.flag("threads", "Worker threads; 0 means the CPUs the process may use.").defaultText("0").into(threads);
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (auto exit = parser.run(args)) {
        std::cout << exit->out << std::flush;
        std::cerr << exit->err << std::flush;
        return exit->status;
    }
    if (threads < 0 || threads > 1024) {
        std::cerr << "minimal-proxy: --threads is out of range\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const unsigned count = threads > 0 ? static_cast<unsigned>(threads) : platform::http::usableCpus(platform::http::currentCpuAllowance());
    try {
        std::vector<std::unique_ptr<Worker>> workers;
        const tcp::endpoint listenAt = endpointOf(listen);
        for (unsigned i = 0; i < count; ++i) {
            auto& worker = *workers.emplace_back(std::make_unique<Worker>());
            worker.backend = endpointOf(backend);
            tcp::acceptor& acceptor = worker.acceptor;
            acceptor.open(listenAt.protocol());
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
            acceptor.bind(listenAt);
            acceptor.listen();
            asio::co_spawn(worker.context, acceptLoop(worker), asio::detached);
        }
        std::vector<std::jthread> running;
        for (auto& worker : workers) running.emplace_back([&context = worker->context] { context.run(); });
    } catch (const std::exception& failure) {
        std::cerr << "minimal-proxy: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
