/*
 * Runs the program's command-line reader on complete argument lists and compares what it returns:
 * exit status, text for each output stream, and a Config when the program should go on. A table
 * drives most checks; each row gets its own temporary directory, has its files written there and
 * its "$DIR" marks replaced, and only then is the reader called. Helpers build the expected
 * messages and configs, so the rows state just what differs from the defaults. Two further tests
 * cover the program's name in messages and the independence of successive calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quellar/config.h"

namespace quellar {

// Readable failures for Config comparisons.
void PrintTo(const Config& c, std::ostream* os) {
    *os << "{" << c.ListenAddress << ", " << c.KeystoneAddress << ", " << c.KeystoneAuthUrl << ", " << c.BackendAuthUrl
        << ", " << c.PrometheusAddress << ", " << c.CacheMaxSize << ", " << c.CacheItemTTL << ", " << c.LogLevel.s << "}";
}

}  // namespace quellar

namespace {

// Compared byte for byte, spacing included, so a new flag or a changed default must be entered
// here too. The same text is expected on standard error for --help and after a bad value, but on
// standard output for --help-long.
const std::string usage =
    "usage: quellar [<flags>]\n"
    "\n"
    "The Quellar\n"
    "\n"
    "Flags:\n"
    "  --help                                 Show context-sensitive help (also try\n"
    "                                         --help-long and --help-man).\n"
    "  --listen-address=\"0.0.0.0:3101\"        Address to listen on.\n"
    "  --keystone-address=\"127.0.0.1:5000\"    Keystone address\n"
    "  --keystone-auth-url=\"/v3/auth/tokens\"  Keystone authentication URL\n"
    "  --backend-auth-url=\"https://127.0.0.1:8888/api/v2/accounts/whoami/\"\n"
    "                                         Backend authentication URL\n"
    "  --prometheus-address=\"127.0.0.1:9090\"  Prometheus address\n"
    "  --cache-max-size=1000                  The maximum size of tokens cache\n"
    "  --cache-item-ttl=120                   Default cache TTL\n"
    "  --log-level=info                       Only log messages with the given\n"
    "                                         severity or above. One of: [debug,\n"
    "                                         info, warn, error]\n"
    "\n";

// Expected when the arguments do not fit the grammar, such as an unknown flag or a stray word. The
// message appears twice, the second time after the program's name, and no usage follows.
std::string formError(const std::string& text) {
    return "Error parsing commandline arguments: " + text + "\nquellar: error: " + text + "\n";
}

// Expected when the arguments are well formed but a value is refused or a flag is repeated. The
// message appears once, followed by the whole usage.
std::string valueError(const std::string& text) {
    return "Error parsing commandline arguments: " + text + "\n" + usage;
}

// The Config that no arguments give: the defaults with the level "info".
quellar::Config defaults(const std::function<void(quellar::Config&)>& change = {}) {
    // Works on a copy, so the changes made for one row reach neither the shared defaults nor
    // another row.
    quellar::Config config = quellar::DefaultConfig;
    EXPECT_TRUE(config.LogLevel.Set("info").ok());
    // An omitted change is an empty function, which tests false and must not be called.
    if (change) change(config);
    return config;
}

// Sets the level a second time, over the "info" that defaults() has already chosen.
quellar::Config withLevel(const std::string& name) {
    return defaults([&](quellar::Config& c) { EXPECT_TRUE(c.LogLevel.Set(name).ok()); });
}

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather
        // than a literal. The pointer it returns leads into this string, and path_ copies the text
        // before the string is gone.
        std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the directory with everything in it, so the rows need not delete the files they
    // asked for.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One run of the reader with everything it must return. The order of the fields matters, because
// the rows fill them by position.
struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name; "$DIR" stands for the case's directory
    int status;
    std::string out;
    std::string err;
    // Empty when the program must not go on. That is not the same as failure: help and completion
    // have no config either, yet their status is 0.
    std::optional<quellar::Config> config;
    // The default lets rows without files leave this out.
    std::map<std::string, std::string> files = {};  // written into the case's directory first
};

std::string expand(std::string text, const std::string& dir) {
    // The search resumes after the inserted text, so a directory whose own name contained "$DIR"
    // would not be expanded endlessly. With "/tmp/x", "@$DIR/args" becomes "@/tmp/x/args".
    for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size())) {
        text.replace(at, 4, dir);
    }
    return text;
}

TEST(ReadCommandLine, Cases) {
    // The rows fix an order of precedence. Grammar errors come first: "--log-level=INFO serve"
    // reports the stray word, and --help does not hide an unknown flag. Help comes next and does
    // hide bad values and repeated flags. Value errors come last, the earliest argument first.
    // Integers are read as floating point and cut toward zero, so 2.9 gives 2 and -2.9 gives -2;
    // 9.3e18 fits a double but exceeds the int64 maximum of about 9.22e18. A separate "-5" looks
    // like a flag, so negative values need the equals sign.
    const Case cases[] = {
        {"no arguments", {}, 0, "", "", defaults()},
        {"level with equals", {"--log-level=warn"}, 0, "", "", withLevel("warn")},
        {"level as a pair", {"--log-level", "warn"}, 0, "", "", withLevel("warn")},
        {"level in capitals", {"--log-level=INFO"}, 1, "", valueError("unrecognized log level: INFO"), std::nullopt},
        {"empty level", {"--log-level="}, 1, "", valueError("unrecognized log level: "), std::nullopt},
        {"every flag",
         {"--listen-address=:1", "--keystone-address", "k:5", "--keystone-auth-url=/a", "--backend-auth-url=b",
          "--prometheus-address=p:9", "--cache-max-size=7", "--cache-item-ttl=8", "--log-level=error"},
         0, "", "",
         quellar::Config{.ListenAddress = ":1",
                         .KeystoneAddress = "k:5",
                         .KeystoneAuthUrl = "/a",
                         .BackendAuthUrl = "b",
                         .PrometheusAddress = "p:9",
                         .CacheMaxSize = 7,
                         .CacheItemTTL = 8,
                         .LogLevel = withLevel("error").LogLevel}},
        {"exponent", {"--cache-max-size=1e3"}, 0, "", "", defaults([](auto& c) { c.CacheMaxSize = 1000; })},
        {"fraction cut off", {"--cache-item-ttl=2.9"}, 0, "", "", defaults([](auto& c) { c.CacheItemTTL = 2; })},
        {"negative fraction cut off toward zero", {"--cache-item-ttl=-2.9"}, 0, "", "",
         defaults([](auto& c) { c.CacheItemTTL = -2; })},
        {"half", {"--cache-max-size", "0.5"}, 0, "", "", defaults([](auto& c) { c.CacheMaxSize = 0; })},
        {"negative after equals", {"--cache-item-ttl=-5"}, 0, "", "", defaults([](auto& c) { c.CacheItemTTL = -5; })},
        {"negative as a pair", {"--cache-item-ttl", "-5"}, 1, "",
         formError("expected argument for flag '--cache-item-ttl'"), std::nullopt},
        {"integer not a number", {"--cache-max-size=abc"}, 1, "",
         valueError(R"(strconv.ParseFloat: parsing "abc": invalid syntax)"), std::nullopt},
        {"integer beyond double", {"--cache-max-size=1e309"}, 1, "",
         valueError(R"(strconv.ParseFloat: parsing "1e309": value out of range)"), std::nullopt},
        {"integer beyond int64", {"--cache-max-size=9.3e18"}, 1, "",
         valueError(R"(cannot use "9.3e18" as a 64-bit integer: value out of range)"), std::nullopt},
        {"listen address last", {"--listen-address"}, 1, "", formError("expected argument for flag '--listen-address'"),
         std::nullopt},
        {"empty listen address", {"--listen-address="}, 0, "", "", defaults([](auto& c) { c.ListenAddress = ""; })},
        {"text kept unchanged", {"--keystone-auth-url= /x=y "}, 0, "", "",
         defaults([](auto& c) { c.KeystoneAuthUrl = " /x=y "; })},
        {"unknown flag", {"--bogus"}, 1, "", formError("unknown long flag '--bogus'"), std::nullopt},
        {"unknown flag with value", {"--bogus=1"}, 1, "", formError("unknown long flag '--bogus'"), std::nullopt},
        {"short flag", {"-v"}, 1, "", formError("unknown short flag '-v'"), std::nullopt},
        {"short flags together", {"-hv"}, 1, "", formError("unknown short flag '-h'"), std::nullopt},
        {"positional", {"serve"}, 1, "", formError("unexpected serve"), std::nullopt},
        {"positional after end of flags", {"--", "--help"}, 1, "", formError("unexpected --help"), std::nullopt},
        {"end of flags alone", {"--"}, 0, "", "", defaults()},
        {"repeated level", {"--log-level=debug", "--log-level=info"}, 1, "",
         valueError("flag 'log-level' cannot be repeated"), std::nullopt},
        {"first value error in argument order", {"--cache-max-size=abc", "--log-level=INFO"}, 1, "",
         valueError(R"(strconv.ParseFloat: parsing "abc": invalid syntax)"), std::nullopt},
        {"first value error in argument order, reversed", {"--log-level=INFO", "--cache-max-size=abc"}, 1, "",
         valueError("unrecognized log level: INFO"), std::nullopt},
        {"form error before value error", {"--log-level=INFO", "serve"}, 1, "", formError("unexpected serve"),
         std::nullopt},
        {"help", {"--help"}, 0, "", usage, std::nullopt},
        {"help after a bad value", {"--log-level=bogus", "--help"}, 0, "", usage, std::nullopt},
        {"help after a repeated flag", {"--cache-max-size=1", "--cache-max-size=2", "--help"}, 0, "", usage,
         std::nullopt},
        {"help then unknown flag", {"--help", "--bogus"}, 1, "", formError("unknown long flag '--bogus'"),
         std::nullopt},
        {"help with a value", {"--help=true"}, 1, "", formError("unexpected true"), std::nullopt},
        {"long help", {"--help-long"}, 0, usage, "", std::nullopt},
        {"completion", {"--completion-bash", "--cache"}, 0, "--cache-max-size\n--cache-item-ttl\n", "", std::nullopt},
        {"completion of a level", {"--completion-bash", "--log-level", "w"}, 0, "warn\n", "", std::nullopt},
        {"arguments file",
         {"@$DIR/args"}, 0, "", "", withLevel("debug"), {{"args", "--log-level=debug\n# a comment line\n"}}},
        {"arguments file for a value", {"--listen-address", "@$DIR/addr"}, 0, "", "",
         defaults([](auto& c) { c.ListenAddress = "[::1]:80"; }), {{"addr", "[::1]:80\n"}}},
        {"empty line is an empty argument", {"@$DIR/args"}, 0, "", "",
         defaults([](auto& c) { c.PrometheusAddress = ""; }), {{"args", "--prometheus-address\n\n"}}},
        {"arguments file values still checked", {"@$DIR/args"}, 1, "", valueError("unrecognized log level: loud"),
         std::nullopt, {{"args", "--log-level\nloud\n"}}},
        {"no expansion after equals", {"--listen-address=@$DIR/addr"}, 0, "", "",
         defaults([](auto& c) { c.ListenAddress = "@" + std::string("$DIR") + "/addr"; }), {{"addr", "x\n"}}},
        {"at sign alone", {"@"}, 1, "", formError("expected @ file to expand arguments from"), std::nullopt},
        {"missing arguments file", {"@$DIR/missing"}, 1, "",
         formError(R"(failed to open arguments file "$DIR/missing": No such file or directory)"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row and removed at the end of the round, so no file is left for a
        // later row to find.
        TempDir dir;
        const std::string d = dir.path().string();
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk before the reader opens the file. Binary mode keeps line ends as written.
        for (const auto& [file, content] : c.files) std::ofstream(dir.path() / file, std::ios::binary) << content;
        // The reader expects the program's name first, as in main; the rows leave it out.
        std::vector<std::string> argv{"quellar"};
        for (const std::string& arg : c.args) argv.push_back(expand(arg, d));

        const auto outcome = quellar::readCommandLine(argv);
        EXPECT_EQ(outcome.exitStatus, c.status);
        EXPECT_EQ(outcome.out, c.out);
        // The message for a missing file quotes its path, so the expected text needs the same
        // replacement as the arguments.
        EXPECT_EQ(outcome.err, expand(c.err, d));
        // Copied because the table is const and the address may have to be changed.
        std::optional<quellar::Config> expected = c.config;
        if (expected) {
            // The one config field in which a row uses "$DIR": after an equals sign "@" is kept as
            // plain text, path included.
            expected->ListenAddress = expand(expected->ListenAddress, d);
        }
        // Ends the test when one side has a config and the other does not, since the comparison
        // below dereferences both.
        ASSERT_EQ(outcome.config.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*outcome.config, *expected);
        }
    }
}

// The directory part of the name must not show: each of these spellings gives the same usage.
TEST(ReadCommandLine, NamesTheProgramByItsBaseName) {
    for (const std::string program : {"quellar", "./quellar", "/usr/local/bin/quellar", "bin/quellar"}) {
        const auto outcome = quellar::readCommandLine({program, "--help"});
        EXPECT_EQ(outcome.err, usage) << program;
    }
    const auto renamed = quellar::readCommandLine({"/opt/q/qx", "-x"});
    // Written out in full because formError() always says "quellar". The name changes only in the
    // second line; the first does not contain it.
    EXPECT_EQ(renamed.err, "Error parsing commandline arguments: unknown short flag '-x'\nqx: error: unknown short flag '-x'\n");
}

// A value left over from an earlier call would show here: the 5 from the first must appear neither
// in the second result nor in the shared defaults.
TEST(ReadCommandLine, FillsAFreshConfigEachTime) {
    const auto first = quellar::readCommandLine({"quellar", "--cache-max-size=5"});
    const auto second = quellar::readCommandLine({"quellar"});
    ASSERT_TRUE(first.config && second.config);
    EXPECT_EQ(first.config->CacheMaxSize, 5);
    EXPECT_EQ(second.config->CacheMaxSize, 1000);
    EXPECT_EQ(quellar::DefaultConfig.CacheMaxSize, 1000);
}

}  // namespace
