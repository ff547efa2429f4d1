// Lines written by many threads at once must come out whole. The sink copies
// each line in small pieces, so lines would interleave if the writer did not
// serialise them; under TSan an unserialised sink is also a reported race.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logfmt/logger.h"

namespace {

using namespace platform::logfmt;

TEST(LoggerConcurrency, LinesNeverInterleave) {
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::string out;
    auto writer = std::make_shared<Writer>([&out](std::string_view line) -> platform::Status {
        for (std::size_t i = 0; i < line.size(); i += 7) {
            out.append(line.substr(i, 7));
            std::this_thread::yield();
        }
        return platform::okStatus();
    });
    const Logger logger(SeveritySet::atLeast(Severity::debug), writer);
    const std::string padding(300, 'x');
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    const std::string message = "thread " + std::to_string(t) + " record " + std::to_string(i) + " " + padding;
                    EXPECT_TRUE(logger.tryInfo("msg", text(message)).ok());
                }
            });
        }
    }
    const std::regex line(R"(level=info ts=\S+ caller=\S+ msg="thread (\d+) record (\d+) x+")");
    std::map<int, int> nextRecord;
    std::istringstream lines(out);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        const int thread = std::stoi(match[1].str());
        EXPECT_EQ(std::stoi(match[2].str()), nextRecord[thread]++) << "each thread's lines keep their order";
    }
    EXPECT_EQ(count, threads * perThread);
}

}  // namespace
