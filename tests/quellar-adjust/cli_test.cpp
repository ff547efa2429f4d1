// quellar-adjust run as a process: argument form, JSON-lines form, usage errors.

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the quellar-adjust binary as a child process and checks its exit status, standard output
// and standard error. The fixture gives a test its own temporary directory, and its run() sends
// the three streams through files there. Expected JSON-lines replies mostly come from
// expectedAnswer, which runs the same binary on one expression and wraps the result, so the two
// forms of the tool are held against each other. The coprocess test uses pipes instead of files,
// because it checks when an answer arrives as well as what it says.
struct Outcome {
    // Stays -1 when the process did not exit normally; real exit codes are 0 to 255, so the two
    // cannot be confused.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The answer as a Boost.JSON object holding it serializes: the tool's output
// must stay exactly this, byte for byte.
std::string expectedAnswer(const std::string& restriction, const std::string& line);

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'. An empty argument
// becomes '' and still reaches the tool as an argument.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs of this test program apart, the test name keeps
        // tests within one run apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("quellar-adjust-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds one shell command from the quoted binary path and arguments, redirects its streams to
    // files in dir_, waits for it to end and reads the files back.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it. It is written even without input, so the tool reads
        // an empty file instead of the terminal.
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        std::string cmd = shellQuote(QUELLAR_ADJUST_BIN);
        for (const auto& a : args) cmd += " " + shellQuote(a);
        cmd += " <" + shellQuote((dir_ / "in").string()) + " >" + shellQuote((dir_ / "out").string()) + " 2>" +
               shellQuote((dir_ / "err").string());
        // system() returns a wait status, not an exit code, so it has to go through the WIFEXITED
        // and WEXITSTATUS macros before it can be compared with 0, 1 or 2.
        int raw = std::system(cmd.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = slurp(dir_ / "out");
        o.err = slurp(dir_ / "err");
        return o;
    }

    std::filesystem::path dir_;
};

// Arguments in, the adjusted expression out: the forms a restriction and an
// expression may take on the command line.
TEST_F(Cli, ArgumentsGiveTheAdjustedExpression) {
    // An arguments file holds one argument per line, so the flag and its value stand on separate
    // lines; the # line is to be skipped.
    std::ofstream(dir_ / "args") << "--restriction\np1\n# a comment\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"one expression", {"--restriction=p1", "sum(rate(up[5m])) by (job)"},
         "sum by(job) (rate(up{project_id=\"p1\"}[5m]))\n"},
        {"no restriction is unrestricted", {"up{project_id=\"p2\",a=\"b\"}"}, "up{a=\"b\"}\n"},
        {"empty restriction is unrestricted", {"--restriction=", "up{project_id=\"p2\",a=\"b\"}"}, "up{a=\"b\"}\n"},
        {"expression starting with a minus after --", {"--restriction=p1", "--", "-up"}, "-up{project_id=\"p1\"}\n"},
        {"restriction as a separate argument", {"--restriction", "p1", "up"}, "up{project_id=\"p1\"}\n"},
        {"restriction from an arguments file", {"@" + (dir_ / "args").string(), "up"}, "up{project_id=\"p1\"}\n"},
    };
    // The runs share dir_; the redirections truncate the files, so nothing from an earlier case is
    // left in out or err.
    for (const Case& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_EQ(o.err, "") << c.name;
    }
}

// Read as a flag without "--", as quellar reads its own arguments.
TEST_F(Cli, ExpressionStartingWithMinusIsAFlagWithoutDoubleDash) {
    // The u of -up is taken for a short flag. The message is expected twice, first with the
    // parsing prefix and then with the program name.
    auto o = run({"--restriction=p1", "-up"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error parsing commandline arguments: unknown short flag '-u'\n"
                     "quellar-adjust: error: unknown short flag '-u'\n");
}

TEST_F(Cli, ParseFailureGoesToStandardError) {
    // The syntax is fine here but rate needs a range vector. Standard output has to stay empty, so
    // that a caller reading it gets no partial answer.
    auto o = run({"--restriction=p1", "rate(up)"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("range vector"), std::string::npos) << o.err;
}

TEST_F(Cli, HelpAndManualPage) {
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the start of the text alone, which makes it a prefix
    // test. The help is expected on standard error, the manual page below on standard output.
    EXPECT_EQ(help.err.rfind("usage: quellar-adjust [<flags>] [<EXPR>]\n", 0), 0u) << help.err;
    EXPECT_NE(help.err.find("--restriction"), std::string::npos);
    EXPECT_NE(help.err.find("--jsonl"), std::string::npos);

    auto man = run({"--help-man"});
    EXPECT_EQ(man.status, 0);
    // The parts are roff source, where a literal hyphen is written as \-, hence the doubled
    // backslashes.
    for (const char* part : {".SH NAME\nquellar\\-adjust \\- show", ".SH DESCRIPTION\n", ".SH \"EXIT STATUS\"\n",
                             "\\fB\\-\\-restriction\\fR=", "\\fB\\-\\-jsonl\\fR\n"}) {
        EXPECT_NE(man.out.find(part), std::string::npos) << part << "\n" << man.out;
    }
}

// Usage errors exit with 2, never 1, which means the expression did not parse.
TEST_F(Cli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
        // Whether the usage text follows the error line; the table has errors of both sorts.
        bool withUsage;
    };
    const Case cases[] = {
        {{}, "required argument 'EXPR' (or --jsonl) not provided", true},
        {{"a", "b"}, "unexpected b", false},
        {{"--jsonl", "up"}, "--jsonl takes no expression argument", true},
        {{"--bogus", "up"}, "unknown long flag '--bogus'", false},
        {{"--restriction=a", "--restriction=b", "up"}, "flag 'restriction' cannot be repeated", true},
        {{"--jsonl=yes"}, "unexpected yes", false},
    };
    for (const Case& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.status, 2) << c.firstLine;
        // The newline is part of the prefix, so the message must end where firstLine ends.
        EXPECT_EQ(o.err.rfind("Error parsing commandline arguments: " + c.firstLine + "\n", 0), 0u) << o.err;
        // Comparing two booleans checks both directions: the usage text must be there when
        // expected and absent otherwise.
        EXPECT_EQ(o.err.find("usage: quellar-adjust") != std::string::npos, c.withUsage) << o.err;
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
    // Bad lines are reported in their replies and leave the exit status at 0.
    EXPECT_EQ(o.status, 0);
    std::vector<boost::json::object> replies;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(boost::json::parse(line).as_object());
    // Has to stop the test on a wrong count, because the checks below index up to 4.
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

TEST_F(Cli, JsonLinesBytesAreThoseOfSerializedObjects) {
    // The raw strings use the delimiter j because text such as rate(up)" contains the )" that
    // would end a plain one. Escapes in them stay as typed and are decoded as JSON later. The
    // empty line counts as input too and must get an error reply.
    const std::vector<std::string> lines = {
        R"j("up")j",
        R"j("up{a=\"x\\\\y\"}")j",
        R"j("a{b=\"\u0001\t\n\u007f\"}")j",
        R"j("a{b=\"\u00e9\u2028/\"} + 1")j",
        R"j("up{")j",
        R"j("rate(up)")j",
        "42",
        "not json",
        "",
        R"j("up" trailing)j",
        R"j(  "up"  )j",
        R"j("a{b=\"\/\t\b\f\r\"} or c{d=\"\\\"\"}")j",
        R"j("up\")j",
        "\"up\xff\"",
    };
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    // A carriage return before the line end is whitespace to JSON, and a last line without a
    // newline still counts, so both must be answered as if they ended normally.
    input += "\"sum(up)\"\r\n\"last line without an end\"";

    auto o = run({"--restriction=p1", "--jsonl"}, input);
    EXPECT_EQ(o.status, 0);
    std::string expected;
    for (const auto& line : lines) expected += expectedAnswer("p1", line);
    expected += expectedAnswer("p1", "\"sum(up)\"") + expectedAnswer("p1", "\"last line without an end\"");
    EXPECT_EQ(o.out, expected);
}

// Lines that straddle the tool's read blocks and answers that fill its write buffer several times.
TEST_F(Cli, JsonLinesManyLines) {
    // Lengths that are not a divisor of any block size, so line ends fall everywhere.
    const std::vector<std::string> variants = {
        R"j("sum by (job) (rate(http_requests_total{job=\"api\"}[5m]))")j",
        R"j("up")j",
        R"j("histogram_quantile(0.9, sum by (le) (rate(d_bucket{h!=\"/x\"}[1m])))")j",
        R"j("rate(up)")j",
        R"j("a / on(i) group_left b{c=~\"d.*\"} * 100")j",
    };
    std::vector<std::string> answers;
    // expectedAnswer starts a process for nearly any line, so the answers are computed once per
    // variant and reused in the loop below.
    for (const auto& v : variants) answers.push_back(expectedAnswer("p1", v));
    std::string input;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        input += variants[i % variants.size()] + "\n";
        expected += answers[i % variants.size()];
    }
    auto o = run({"--restriction=p1", "--jsonl"}, input);
    EXPECT_EQ(o.status, 0);
    // Compared by size first, then with a plain ==, so a mismatch reports the lengths without
    // printing two very large texts.
    EXPECT_EQ(o.out.size(), expected.size());
    EXPECT_TRUE(o.out == expected);
}

// A caller that writes one line and waits for its answer before the next gets
// each answer at once, not when the tool's buffer fills or input ends.
TEST(CliCoprocess, AnswersEachLineBeforeTheNextArrives) {
    // In both pairs, index 0 is the read end and index 1 the write end.
    int toTool[2];
    int fromTool[2];
    ASSERT_EQ(::pipe(toTool), 0);
    ASSERT_EQ(::pipe(fromTool), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child puts the pipe ends on its standard input and output and closes the ends that
    // belong to the parent; if it kept the write end of its own input, it would not see that input
    // end. After a failed exec it leaves with _exit, which skips the exit handlers and stream
    // buffers copied from the test process.
    if (pid == 0) {
        ::dup2(toTool[0], 0);
        ::dup2(fromTool[1], 1);
        ::close(toTool[1]);
        ::close(fromTool[0]);
        ::execl(QUELLAR_ADJUST_BIN, "quellar-adjust", "--restriction=p1", "--jsonl", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toTool[0]);
    ::close(fromTool[1]);
    // The second line is written after the first answer has been read in full, so a tool that held
    // its output back would run into the poll timeout.
    for (const std::string line : {"\"up\"\n", "\"down\"\n"}) {
        ASSERT_EQ(::write(toTool[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const std::string want = expectedAnswer("p1", line.substr(0, line.size() - 1));
        std::string got;
        // A pipe may deliver a reply in pieces, so reading goes on until the expected length is
        // reached.
        while (got.size() < want.size()) {
            pollfd p{fromTool[0], POLLIN, 0};
            // poll returns 0 after ten seconds of silence. If the tool has gone, it reports the
            // hangup as an event, and the read then returns 0 and fails the check after it.
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer to " << line;
            char buf[256];
            const ssize_t n = ::read(fromTool[0], buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, want);
    }
    ::close(toTool[1]);
    // Closing the write end above ends the tool's input, and the tool must then exit by itself
    // with 0; waitpid also reaps it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(fromTool[0]);
}

// The zsh completion script, autoloaded from the fpath as compinit does on
// the first TAB of a new shell, completes at once rather than only registering.
TEST_F(Cli, ZshCompletesOnTheFirstTab) {
    if (std::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
    const std::filesystem::path bin = std::filesystem::path(QUELLAR_ADJUST_BIN).parent_path();
    auto script = run({"--completion-script-zsh"});
    ASSERT_EQ(script.status, 0);
    // autoload looks in the fpath for a file named like the function, so this name must be
    // _quellar-adjust. The shell code below then asks for completion of the second word, --re.
    std::ofstream(dir_ / "_quellar-adjust") << script.out;
    // compadd stands in for the completion system's builtin and prints its candidates
    const std::string zsh = "fpath=(" + shellQuote(dir_.string()) + " $fpath); autoload -Uz _quellar-adjust; "
                            "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\"; }; "
                            "words=(quellar-adjust --re); CURRENT=2; _quellar-adjust";
    // The binary's directory comes first in PATH, so the name quellar-adjust finds the tool under
    // test. The -f option keeps the user's zsh startup files out.
    const std::string cmd = "PATH=" + shellQuote(bin.string()) + ":/usr/bin:/bin zsh -f -c " + shellQuote(zsh) +
                            " >" + shellQuote((dir_ / "completed").string()) + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Standard error goes to the same file, so a shell warning fails the comparison just as a
    // wrong candidate does.
    EXPECT_EQ(slurp(dir_ / "completed"), "--restriction\n");
}

// Handles the JSON side itself with Boost.JSON, leaves the expression to the tool, and builds the
// reply line from what the tool printed and how it exited.
std::string expectedAnswer(const std::string& restriction, const std::string& line) {
    // The adjusted expression itself comes from the one-expression form of the tool.
    boost::json::object reply;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    // The error code is looked at first: after a failed parse the value holds nothing to use. Both
    // messages are compared byte for byte with the tool's, so their wording must change together.
    if (ec || !v.is_string()) {
        reply["ok"] = false;
        reply["error"] = ec ? "input line is not JSON: " + ec.message() : std::string("input line is not a JSON string");
        return boost::json::serialize(reply) + "\n";
    }
    const std::string expr(v.get_string().data(), v.get_string().size());
    // The -- lets an expression start with a minus. Standard error is merged in because a failed
    // run has its text there, while a good run is expected to leave it empty.
    const std::string cmd = shellQuote(QUELLAR_ADJUST_BIN) + " --restriction=" + shellQuote(restriction) + " -- " +
                            shellQuote(expr) + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int raw = ::pclose(pipe);
    // The tool ends its output with a newline that is not part of the expression or message, so
    // one is taken off.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) {
        reply["ok"] = true;
        reply["expr"] = output;
    } else {
        reply["ok"] = false;
        reply["error"] = output;
    }
    // Boost.JSON serializes members in insertion order, so ok has to be set before expr or error
    // for the bytes to agree.
    return boost::json::serialize(reply) + "\n";
}

}  // namespace
