/*
 * Checks the lines a logger hands to its writer: a fixed front of level, time and caller, then the
 * pairs given in the call. Tests catch the lines in memory through Captured or send them to a file
 * descriptor, where a write can also fail. A record below the logger's severities counts as a
 * success and reaches no writer. The try forms and log return the outcome; the plain forms are
 * called without one.
 */
#include "platform/logfmt/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace platform::logfmt;

// The writer's function holds a pointer to this object, so a Captured must not be copied or moved:
// the copy would share the writer, which still fills the first object's lines. Each line is copied
// because a string_view does not own its characters.
struct Captured {
    std::vector<std::string> lines;
    std::shared_ptr<Writer> writer = std::make_shared<Writer>([this](std::string_view line) -> platform::Status {
        lines.emplace_back(line);
        return platform::okStatus();
    });
};

TEST(Logger, WritesLevelTimeCallerThenOwnPairs) {
    Captured captured;
    const Logger logger(SeveritySet::atLeast(Severity::debug), captured.writer);
    // Has to stay directly above the logging call, whose line number the caller pair is compared
    // with.
    const auto line = __LINE__ + 1;
    ASSERT_TRUE(logger.tryDebug("msg", text("Validate token")).ok());
    ASSERT_EQ(captured.lines.size(), 1u);
    // The optional fraction has at most nine digits and may not end in zero, so .5Z fits and .50Z
    // does not. It is the first group, which makes the line number the second.
    const std::regex shape(
        R"(level=debug ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z caller=logger_test\.cpp:(\d+) msg="Validate token"\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(captured.lines[0], match, shape)) << captured.lines[0];
    EXPECT_EQ(match[2].str(), std::to_string(line));
}

TEST(Logger, EachSeverityAndTheGeneralForm) {
    Captured captured;
    const Logger logger(SeveritySet::atLeast(Severity::debug), captured.writer);
    ASSERT_TRUE(logger.tryInfo("msg", bytes("null")).ok());
    ASSERT_TRUE(logger.tryWarn("msg", bytes("")).ok());
    ASSERT_TRUE(logger.tryError("err", failure(platform::Failure{"context canceled"})).ok());
    ASSERT_TRUE(logger.log(Severity::info, {{"a", text("1")}, {"b", absent()}}).ok());
    const std::regex context(R"(level=(\w+) ts=\S+ caller=logger_test\.cpp:\d+ (.*)\n)");
    const std::pair<std::string, std::string> expected[] = {
        {"info", "msg=null"},
        {"warn", "msg="},
        {"error", R"(err="context canceled")"},
        {"info", "a=1 b=null"},
    };
    // Fatal, so that the loop below does not index past the end of expected.
    ASSERT_EQ(captured.lines.size(), std::size(expected));
    for (std::size_t i = 0; i < captured.lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(captured.lines[i], match, context)) << captured.lines[i];
        EXPECT_EQ(match[1].str(), expected[i].first);
        EXPECT_EQ(match[2].str(), expected[i].second);
    }
}

TEST(Logger, DropsFilteredRecordsSilently) {
    Captured captured;
    const Logger logger({Severity::error}, captured.writer);
    EXPECT_FALSE(logger.enabled(Severity::warn));
    EXPECT_TRUE(logger.enabled(Severity::error));
    // A filtered record reports success, so the status alone does not tell a caller that a line
    // was written.
    EXPECT_TRUE(logger.tryDebug("msg", text("x")).ok());
    EXPECT_TRUE(logger.tryInfo("msg", text("x")).ok());
    EXPECT_TRUE(captured.lines.empty());
}

TEST(Logger, WritesToAFileDescriptorAndReportsFailures) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Logger logger({Severity::info}, std::make_shared<Writer>(fds[1]));
    // The short line fits in the pipe's buffer, so writing it before anyone reads does not block.
    ASSERT_TRUE(logger.tryInfo("msg", text("hello")).ok());
    ::close(fds[1]);
    std::string read;
    char buffer[512];
    // read returns 0 only when no write end is open, so fds[1] has to be closed before this loop,
    // or it would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(read.starts_with("level=info ts=")) << read;
    EXPECT_TRUE(read.ends_with(" msg=hello\n")) << read;

    // No open file has descriptor -1, so the write fails with EBADF, whose system text ends the
    // error.
    const Logger broken({Severity::info}, std::make_shared<Writer>(-1));
    const auto status = broken.tryInfo("msg", text("lost"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "write log line: Bad file descriptor");
}

TEST(Logger, FormsWithoutOutcomeWriteTheSameRecordAndNameTheirCaller) {
    Captured captured;
    const Logger logger(SeveritySet::atLeast(Severity::info), captured.writer);
    const auto line = __LINE__ + 1;
    logger.info("msg", text("a b"));
    // Below the info threshold, which is why expected has three rows for four calls.
    logger.debug("msg", text("dropped"));
    logger.warn("msg", text("w"));
    logger.error("err", text("e"));
    const std::regex shape(R"(level=(\w+) ts=\S+ caller=logger_test\.cpp:(\d+) (.*)\n)");
    const std::pair<std::string, std::string> expected[] = {
        {"info", R"(msg="a b")"},
        {"warn", "msg=w"},
        {"error", "err=e"},
    };
    ASSERT_EQ(captured.lines.size(), std::size(expected));
    for (std::size_t i = 0; i < captured.lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(captured.lines[i], match, shape)) << captured.lines[i];
        EXPECT_EQ(match[1].str(), expected[i].first);
        EXPECT_EQ(match[3].str(), expected[i].second);
    }
    std::smatch first;
    ASSERT_TRUE(std::regex_match(captured.lines[0], first, shape));
    EXPECT_EQ(first[2].str(), std::to_string(line));

    const Logger broken({Severity::info}, std::make_shared<Writer>(-1));
    broken.info("msg", text("lost"));  // a failed write is not the caller's to handle
}

}  // namespace
