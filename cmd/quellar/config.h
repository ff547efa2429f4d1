#pragma once
// The settings record, its defaults and reading it from the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quellar/logging.h"

namespace quellar {

struct Config {
    std::string ListenAddress;
    std::string KeystoneAddress;
    std::string KeystoneAuthUrl;
    std::string BackendAuthUrl;
    std::string PrometheusAddress;
    std::int64_t CacheMaxSize = 0;
    std::int64_t CacheItemTTL = 0;
    quellar::LogLevel LogLevel;

    friend bool operator==(const Config&, const Config&) = default;
};

// The defaults of the first seven fields; its LogLevel is empty, because the
// level always comes from the flag's own default.
extern const Config DefaultConfig;

// What reading the command line leads to. With config present start-up goes
// on; otherwise the caller writes out to standard output and err to standard
// error and ends the process with exitStatus.
struct CommandLineOutcome {
    std::optional<Config> config;
    int exitStatus = 0;
    std::string out;
    std::string err;
};

// argv is the process's argument list, the program's name first. The usage
// names the program by the base name of argv[0] ("quellar" if argv is empty).
CommandLineOutcome readCommandLine(const std::vector<std::string>& argv);

}  // namespace quellar
