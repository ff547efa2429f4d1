// The outputs meant for other programs, checked with those programs: the
// manual page with man, the bash completion script in a real bash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/quellar/config.h"

namespace {

// Set by the build as a macro. The bash test runs it as a program and derives the completion
// function's name from its last path component.
const std::string probe = QUELLAR_COMMAND_LINE_PROBE;

// status is the exit code, or -1 if the command could not be started or did not exit normally. out
// holds standard output only, unless the command itself redirects standard error into it.
struct CommandResult {
    int status;
    std::string out;
};

CommandResult run(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // With an element size of 1, fread returns a byte count, so the short last block is added
    // exactly: 5000 bytes arrive as 4096, then 904, then 0 ends the loop. Reading to the end
    // before pclose keeps the child from blocking on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have(const std::string& program) { return run("command -v " + program + " >/dev/null 2>&1").status == 0; }

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

TEST(ManPage, RendersWithoutWarnings) {
    if (!have("man")) GTEST_SKIP() << "man is not installed";
    TempDir dir;
    const auto outcome = quellar::readCommandLine({"quellar", "--help-man"});
    ASSERT_EQ(outcome.exitStatus, 0);
    ASSERT_EQ(outcome.err, "");
    // The temporary stream closes at the end of this statement, so the page is fully on disk
    // before man reads it.
    std::ofstream(dir.file("quellar.1")) << outcome.out;

    // Fixed width and cat as pager make the output independent of the terminal. Warnings go to
    // their own file, because man can exit with 0 and still have printed some.
    const CommandResult rendered = run("MANWIDTH=80 MANPAGER=cat man --warnings -E UTF-8 -l - < " + dir.file("quellar.1") +
                             " 2>" + dir.file("warnings"));
    EXPECT_EQ(rendered.status, 0);
    std::ifstream warnings(dir.file("warnings"));
    const std::string warningText((std::istreambuf_iterator<char>(warnings)), std::istreambuf_iterator<char>());
    EXPECT_EQ(warningText, "");
    for (const char* expected : {"quellar - per-project PromQL proxy in front of Prometheus", "--listen-address=\"0.0.0.0:3101\"",
                                 "Address to listen on.", "--cache-max-size=1000", "--log-level=info",
                                 "Show context-sensitive help"}) {
        EXPECT_NE(rendered.out.find(expected), std::string::npos) << expected << "\n" << rendered.out;
    }
}

TEST(BashCompletion, CompletesFlagsInARealBash) {
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    TempDir dir;
    const std::string program = std::filesystem::path(probe).filename().string();
    const std::string function = "_" + program + "_complete";
    // Exit codes 3 and 4 tell a script that failed to load from one that registered nothing. ask
    // imitates bash: it fills COMP_WORDS and points COMP_CWORD at the last word, so two words give
    // index 1. COMPREPLY starts as x, so a function that never sets it prints "x|" instead of
    // passing for no matches, which print "|".
    std::ofstream(dir.file("complete.sh"))
        << "set -u\n"
           "source <('" << probe << "' --completion-script-bash) || exit 3\n"
           "complete -p '" << program << "' >/dev/null || exit 4\n"
           "ask() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(x); " << function << "; "
           "printf '%s|' \"${COMPREPLY[@]}\"; printf '\\n'; }\n"
           "ask '" << probe << "' --lo\n"
           "ask '" << probe << "' --cache\n"
           "ask '" << probe << "' --log-level=debug --l\n"
           "ask '" << probe << "' --log-level ''\n"
           "ask '" << probe << "' serve\n";
    // Startup files are skipped so that user settings can't change the result, and any error
    // message lands in the compared output.
    const CommandResult completed = run("bash --norc --noprofile " + dir.file("complete.sh") + " 2>&1");
    EXPECT_EQ(completed.status, 0) << completed.out;
    EXPECT_EQ(completed.out,
              "--log-level|\n"
              "--cache-max-size|--cache-item-ttl|\n"
              "--listen-address|\n"
              "debug|info|warn|error|\n"
              "|\n");
}

TEST(ZshCompletion, ScriptIsValidZsh) {
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
    TempDir dir;
    std::ofstream(dir.file("complete.zsh")) << quellar::readCommandLine({"quellar", "--completion-script-zsh"}).out;
    // The -n option makes zsh parse the script without running it, so this checks syntax and not
    // the completions offered.
    const CommandResult checked = run("zsh -n " + dir.file("complete.zsh") + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

}  // namespace
