/*
 * Checks how LogLevel.Set turns a name into a set of severities and how NewLogger filters by that
 * set. One test compares names with sets, one logs a message at each severity and reads the levels
 * back from the written lines, and the last checks that a Config without a level enables none of
 * them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quellar/config.h"
#include "cmd/quellar/logging.h"

namespace {

using platform::logfmt::Severity;
using platform::logfmt::SeveritySet;

// A name stands for its own severity and those above it, so "warn" gives warn and error. Case and
// surrounding spaces matter.
TEST(LogLevel, AcceptsTheFourNamesExactly) {
    const std::pair<std::string, SeveritySet> accepted[] = {
        {"debug", {Severity::debug, Severity::info, Severity::warn, Severity::error}},
        {"info", {Severity::info, Severity::warn, Severity::error}},
        {"warn", {Severity::warn, Severity::error}},
        {"error", {Severity::error}},
    };
    for (const auto& [name, severities] : accepted) {
        quellar::LogLevel level;
        ASSERT_TRUE(level.Set(name).ok()) << name;
        EXPECT_EQ(level.String(), name);
        EXPECT_EQ(level.o, severities) << name;
    }
    for (const std::string name : {"INFO", " info", "info ", "warning", "", "Debug"}) {
        quellar::LogLevel level;
        // Starting from a valid level exposes a Set that clears or half updates it before refusing
        // the name.
        ASSERT_TRUE(level.Set("warn").ok());
        const auto status = level.Set(name);
        ASSERT_FALSE(status.ok()) << name;
        EXPECT_EQ(status.error(), "unrecognized log level: " + name);
        EXPECT_EQ(level.String(), "warn") << "a rejected name changes nothing";
        EXPECT_EQ(level.o, (SeveritySet{Severity::warn, Severity::error}));
    }
}

// Which of the four severities the logger of each level lets through.
TEST(NewLogger, FiltersByTheLevel) {
    const std::pair<std::string, std::string> cases[] = {
        {"debug", "debug info warn error "},
        {"info", "info warn error "},
        {"warn", "warn error "},
        {"error", "error "},
    };
    for (const auto& [name, expected] : cases) {
        quellar::Config config = quellar::DefaultConfig;
        ASSERT_TRUE(config.LogLevel.Set(name).ok());
        // Declared before the writer and logger because the lambda holds a reference to it, and
        // inside the loop so that each level starts empty.
        std::string written;
        auto writer = std::make_shared<platform::logfmt::Writer>([&](std::string_view line) -> platform::Status {
            // Cuts out the level name, which must come first and be followed by a space. For a
            // line starting "level=info " the space is at 10, and 10 - 6 leaves the four
            // characters of "info".
            written += std::string(line.substr(std::string_view("level=").size(), line.find(' ') - 6)) + " ";
            return platform::okStatus();
        });
        const auto logger = quellar::NewLogger(config, writer);
        // A message that the level holds back still returns ok, so these asserts pass at every
        // level and only written shows what got through.
        ASSERT_TRUE(logger.tryDebug("msg", platform::logfmt::text("a")).ok());
        ASSERT_TRUE(logger.tryInfo("msg", platform::logfmt::text("a")).ok());
        ASSERT_TRUE(logger.tryWarn("msg", platform::logfmt::text("a")).ok());
        ASSERT_TRUE(logger.tryError("msg", platform::logfmt::text("a")).ok());
        EXPECT_EQ(written, expected) << name;
    }
}

TEST(NewLogger, DefaultConfigLetsNothingThroughUntilALevelIsSet) {
    // The level always comes from the flag; a Config that skipped the command
    // line must not quietly log everything.
    EXPECT_EQ(quellar::DefaultConfig.LogLevel, quellar::LogLevel{});
    const auto logger = quellar::NewLogger(quellar::DefaultConfig);
    for (Severity s : {Severity::debug, Severity::info, Severity::warn, Severity::error}) EXPECT_FALSE(logger.enabled(s));
}

}  // namespace
