// Reads its command line as the program does and reports like main would.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quellar/config.h"

int main(int argc, char** argv) {
    const auto outcome = quellar::readCommandLine(std::vector<std::string>(argv, argv + argc));
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
    return outcome.config ? 0 : outcome.exitStatus;
}
