// quellar-adjust run as a process: argument form, JSON-lines form, usage errors.

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads in binary mode, so the tests compare the exact bytes. A file that cannot be opened gives
// an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    // Within single quotes the shell takes each character literally except the quote itself. That
    // one closes the string, adds an escaped quote and opens the string again.
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("quellar-adjust-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the command reads it.
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        std::string cmd = shellQuote(QUELLAR_ADJUST_BIN);
        for (const auto& a : args) cmd += " " + shellQuote(a);
        cmd += " <" + shellQuote((dir_ / "in").string()) + " >" + shellQuote((dir_ / "out").string()) + " 2>" +
               shellQuote((dir_ / "err").string());
        int raw = std::system(cmd.c_str());
        Outcome o;
        // WEXITSTATUS has a meaning only after a normal exit. Otherwise -1 is reported, which
        // matches none of the statuses expected below.
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = slurp(dir_ / "out");
        o.err = slurp(dir_ / "err");
        return o;
    }

    std::filesystem::path dir_;
};

TEST_F(Cli, AdjustsOneExpression) {
    auto o = run({"--restriction=p1", "sum(rate(up[5m])) by (job)"});
    EXPECT_EQ(o.status, 0);
    // The output is printed anew from the parsed expression: the by clause moves to the front, and
    // the restriction goes into the selector ahead of its range.
    EXPECT_EQ(o.out, "sum by(job) (rate(up{project_id=\"p1\"}[5m]))\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(Cli, NoOrEmptyRestrictionIsUnrestricted) {
    for (auto args : {std::vector<std::string>{"up{project_id=\"p2\",a=\"b\"}"},
                      std::vector<std::string>{"--restriction=", "up{project_id=\"p2\",a=\"b\"}"}}) {
        auto o = run(args);
        EXPECT_EQ(o.status, 0);
        // Even without a restriction, a project_id matcher in the input is removed, while the
        // other matcher stays.
        EXPECT_EQ(o.out, "up{a=\"b\"}\n");
    }
}

TEST_F(Cli, ExpressionStartingWithMinus) {
    // A single leading dash has to be read as part of the expression, not as an option.
    auto o = run({"--restriction=p1", "-up"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "-up{project_id=\"p1\"}\n");
}

TEST_F(Cli, ParseFailureGoesToStandardError) {
    auto o = run({"--restriction=p1", "rate(up)"});
    // Status 1 stands for an expression that fails, 2 in the next test for a wrong call.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("range vector"), std::string::npos) << o.err;
}

TEST_F(Cli, UsageErrors) {
    // In turn: no expression, two of them, an expression beside --jsonl, and an unknown option.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"},
                      std::vector<std::string>{"--jsonl", "up"}, std::vector<std::string>{"--bogus", "up"}}) {
        auto o = run(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("usage:"), std::string::npos);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Cli, JsonLinesOneReplyPerLine) {
    const std::string input =
        "\"up\"\n"
        "\"up{\"\n"
        "42\n"
        "not json\n"
        "\"a{x=\\\"\\u00e9\\\"} / on(j) b\"\n";
    auto o = run({"--restriction=p1", "--jsonl"}, input);
    // Bad lines are reported in their own replies and leave the exit status at 0.
    EXPECT_EQ(o.status, 0);
    std::vector<boost::json::object> replies;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(boost::json::parse(line).as_object());
    // An ASSERT, because the lines below index the vector and must not run past its end.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].at("ok"), true);
    EXPECT_EQ(replies[0].at("expr"), "up{project_id=\"p1\"}");
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(replies[i].at("ok"), false) << i;
        EXPECT_FALSE(replies[i].at("error").as_string().empty()) << i;
        EXPECT_FALSE(replies[i].contains("expr"));
    }
    EXPECT_EQ(replies[4].at("expr"), "a{project_id=\"p1\",x=\"\xc3\xa9\"} / on(j) b{project_id=\"p1\"}");
}

TEST_F(Cli, JsonLinesEmptyInput) {
    auto o = run({"--jsonl"}, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
}

}  // namespace
