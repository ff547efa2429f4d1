// The floor under quellar's figures in run-comparison.sh: a reverse proxy
// on the same stack and runtime model (Boost.Asio coroutines on epoll,
// Beast's parsers, one io_context per worker without I/O locking, a
// keep-alive pool of backend connections per worker) with quellar's data
// path (the forwarded request written as one piece, the reply as a head
// and a body in one gather write), which does nothing but relay: no
// authentication, no rewriting, no budgets, no lines, no time limits, no
// checks. What it costs per request is what the stack itself costs.
//
// It is a measuring tool, not a proxy to run: it trusts the backend and
// bounds nothing but the header sizes Beast bounds.
//
//   minimal-proxy --listen-address=127.0.0.1:PORT --backend-address=127.0.0.1:PORT [--threads=N]
//
// Each worker has a listener of its own on the same port (SO_REUSEPORT), so
// the kernel spreads the callers' connections over the workers.

#include <algorithm>
#include <array>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/cli/parser.h"
#include "platform/http/usable_cpus.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

struct Upstream {
    explicit Upstream(Socket s) : socket(std::move(s)) {}
    Socket socket;
    boost::beast::flat_buffer buffer;
};

struct Worker {
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    Acceptor acceptor{context.get_executor()};
    tcp::endpoint backend;
    std::string host;                               // the Host header the backend gets
    std::vector<std::unique_ptr<Upstream>> idle;  // reused last in, first out
};

// The backend's answer to `request`, or nothing when the exchange failed.
Task<bool> exchange(Worker& worker, const http::request<http::string_body>& request,
                    http::response_parser<http::string_body>& answer) {
    std::unique_ptr<Upstream> upstream;
    if (!worker.idle.empty()) {
        upstream = std::move(worker.idle.back());
        worker.idle.pop_back();
    } else {
        Socket socket(worker.context.get_executor());
        auto [connectError] = co_await socket.async_connect(worker.backend, kTuple);
        if (connectError) co_return false;
        socket.set_option(tcp::no_delay(true));
        upstream = std::make_unique<Upstream>(std::move(socket));
    }
    std::string head;
    head.reserve(64 + request.target().size() + worker.host.size());
    head.append(request.method_string()).append(" ").append(request.target()).append(" HTTP/1.1\r\nHost: ");
    head.append(worker.host).append("\r\n");
    if (!request.body().empty()) head.append("Content-Length: ").append(std::to_string(request.body().size())).append("\r\n");
    head.append("\r\n").append(request.body());
    auto [writeError, written] = co_await asio::async_write(upstream->socket, asio::buffer(head), kTuple);
    if (writeError) co_return false;
    answer.body_limit(boost::none);
    auto [readError, read] = co_await http::async_read(upstream->socket, upstream->buffer, answer, kTuple);
    if (readError) co_return false;
    if (answer.get().keep_alive() && upstream->buffer.size() == 0) worker.idle.push_back(std::move(upstream));
    co_return true;
}

Task<void> serve(Worker& worker, Socket caller) {
    caller.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    std::string head;
    const std::string nothing;
    for (;;) {
        http::request_parser<http::string_body> parser;
        auto [readError, read] = co_await http::async_read(caller, buffer, parser, kTuple);
        if (readError) co_return;
        const http::request<http::string_body>& request = parser.get();
        const bool keepAlive = request.keep_alive();
        http::response_parser<http::string_body> answer;
        const bool answered = co_await exchange(worker, request, answer);
        const std::string& body = answered ? answer.get().body() : nothing;
        head.assign(answered ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 502 Bad Gateway\r\n");
        if (answered) {
            if (auto type = answer.get().find(http::field::content_type); type != answer.get().end()) {
                head.append("Content-Type: ").append(type->value()).append("\r\n");
            }
        }
        head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        if (!keepAlive) head.append("Connection: close\r\n");
        head.append("\r\n");
        const std::array<asio::const_buffer, 2> reply{asio::buffer(head), asio::buffer(body)};
        auto [writeError, written] = co_await asio::async_write(caller, reply, kTuple);
        if (writeError || !keepAlive) co_return;
    }
}

Task<void> acceptLoop(Worker& worker) {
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
    const unsigned count =
        threads > 0 ? static_cast<unsigned>(threads) : platform::http::usableCpus(platform::http::currentCpuAllowance());
    try {
        std::vector<std::unique_ptr<Worker>> workers;
        const tcp::endpoint listenAt = endpointOf(listen);
        for (unsigned i = 0; i < count; ++i) {
            auto& worker = *workers.emplace_back(std::make_unique<Worker>());
            worker.backend = endpointOf(backend);
            worker.host = backend;
            worker.acceptor.open(listenAt.protocol());
            worker.acceptor.set_option(tcp::acceptor::reuse_address(true));
            worker.acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
            worker.acceptor.bind(listenAt);
            worker.acceptor.listen();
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
