#include "tests/httpclient/stand_in_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace platform::httpclient::test_support {

StandInServer::StandInServer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 lose close-on-exec, while the original pipe ends close in the
    // child. Otherwise the child would hold the write end of its own input and not see it close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> argv{"python3", STAND_IN_SERVER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into argv's strings, so argv must not change before the spawn.
    for (auto& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy of the write end closed, a child that exits early ends the read loop
    // below instead of leaving it blocked.
    close(out[1]);
    stdinFd_ = in[1];

    std::string line;
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // "PORTS 4001 4002" gives 4001 and 4002; a line with fewer than two numbers resets both to 0.
    if (std::sscanf(line.c_str(), "PORTS %d %d", &portA_, &portB_) != 2) portA_ = portB_ = 0;
}

StandInServer::~StandInServer() {
    if (stdinFd_ >= 0) close(stdinFd_);  // the server exits when its input closes
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child, so no zombie is left behind.
        waitpid(pid_, nullptr, 0);
    }
}

std::string StandInServer::urlA(const std::string& path, const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(portA_) + path;
}

std::string StandInServer::urlB(const std::string& path, const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(portB_) + path;
}

int unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then reports its choice. If either call fails, the result is 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);  // bound but never listening: connecting is refused
    return port;
}

}  // namespace platform::httpclient::test_support
