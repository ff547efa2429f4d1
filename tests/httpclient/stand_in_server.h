#pragma once
// Starts the Python stand-in peer (tests/peers/httpclient_stand_in.py) as a child process on
// two loopback ports and stops it again.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::httpclient::test_support {

class StandInServer {
public:
    // Extra arguments go to the script (for example "--tls", cert, key).
    explicit StandInServer(std::vector<std::string> args = {});
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    bool running() const { return pid_ > 0 && portA_ > 0; }
    int portA() const { return portA_; }
    int portB() const { return portB_; }
    // "http://127.0.0.1:<portA>" + path (or portB / https).
    std::string urlA(const std::string& path, const char* scheme = "http") const;
    std::string urlB(const std::string& path, const char* scheme = "http") const;

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int portA_ = 0;
    int portB_ = 0;
};

// A loopback port with nothing listening on it.
int unusedPort();

}  // namespace platform::httpclient::test_support
