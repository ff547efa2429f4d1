// The parser's general rules, on a small flag set of its own. The program's
// actual flags and texts are covered by the command-line tests in tests/quellar.
#include "platform/cli/parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::cli::ErrorGroup;
using platform::cli::ParseError;
using platform::cli::Parser;

// A value object that accepts only even lengths, to see value errors of a Set.
struct Even {
    std::string s = "unset";
    // A refused text leaves s as it was. Empty text has length 0 and is accepted.
    platform::Status Set(std::string_view text) {
        if (text.size() % 2 != 0) return platform::Failure{"odd: " + std::string(text)};
        s = std::string(text);
        return platform::okStatus();
    }
    std::string String() const { return s; }
};

// The starting values differ from the declared defaults, so a test can tell a destination left
// alone from one that received its default: count is -1 before parsing and 3 after.
struct Destinations {
    std::string name = "unset";
    std::int64_t count = -1;
    Even even;
    std::string secret = "unset";
};

// A directory of its own for each test object, removed with its contents when the object goes out
// of scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cli-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer it is given, so pattern has to be a writable
        // string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const std::string& content) const {
        const auto file = path_ / name;
        // Binary mode keeps line endings as given. The temporary stream closes at the end of this
        // statement, so the content is written out before the path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The parser writes into d when it parses, so d must still exist then. Default texts take the same
// way as given ones: "ok" has an even length and passes Even::Set.
void declare(Parser& parser, Destinations& d) {
    parser.flag("name", "A name.").into(d.name);  // no default: left alone when absent
    parser.flag("count", "A count.").defaultText("3").into(d.count);
    parser.flag("even", "An even text.").defaultText("ok").into(d.even);
    parser.flag("secret", "Not listed.").hidden().into(d.secret);
}

struct Case {
    std::vector<std::string> args;
    std::optional<ParseError> error;  // nullopt: success
};

// Builds a new parser for each call, so no state carries over between cases. The check for success
// is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::optional<ParseError> parseWith(Destinations& d, const std::vector<std::string>& args) {
    Parser parser("prog", "A program");
    declare(parser, d);
    auto outcome = parser.parse(args);
    if (auto* error = std::get_if<ParseError>(&outcome)) return *error;
    EXPECT_TRUE(std::holds_alternative<platform::cli::ParseSuccess>(outcome));
    return std::nullopt;
}

// A form error means the words do not fit the declared flags; a value error means they fit, but a
// value was refused or a flag was repeated.
TEST(Parser, ErrorsAndTheirGroups) {
    TempDir dir;
    // The quote and the newline in the name show that the path is used byte for byte: the file
    // opens, and after "--" the same word is reported unchanged.
    const std::string odd = dir.write("odd\"name\n", "--name=x\n");
    const std::string dashValue = dir.write("dash", "-x\n");
    // Text from an @ file is judged like a typed word, so "-x" from a file is no value for --name.
    // The short flag error names the whole two-byte UTF-8 character, not its first byte. Of two
    // bad values the first given is reported. Counts are read as floating point and then made
    // integers: 1e19 lies above the 64-bit maximum of about 9.22e18, while -9223372036854775808 is
    // exactly -2^63 and fits.
    const Case cases[] = {
        {{"--name", "-"}, ParseError{ErrorGroup::form, "expected argument for flag '--name'"}},
        {{"--name", "--"}, ParseError{ErrorGroup::form, "expected argument for flag '--name'"}},
        {{"--name", "@" + dashValue}, ParseError{ErrorGroup::form, "expected argument for flag '--name'"}},
        {{"--name", "@"}, ParseError{ErrorGroup::form, "expected @ file to expand arguments from"}},
        {{"-"}, ParseError{ErrorGroup::form, "unexpected -"}},
        {{""}, ParseError{ErrorGroup::form, "unexpected "}},
        {{"-\xc3\xa9x"}, ParseError{ErrorGroup::form, "unknown short flag '-\xc3\xa9'"}},
        {{"---name"}, ParseError{ErrorGroup::form, "unknown long flag '---name'"}},
        {{"--=x"}, ParseError{ErrorGroup::form, "unknown long flag '--'"}},
        {{"--", "--name=x"}, ParseError{ErrorGroup::form, "unexpected --name=x"}},
        {{"--", "@" + odd}, ParseError{ErrorGroup::form, "unexpected @" + odd}},
        {{"@" + dir.path() + "/no\tsuch"},
         ParseError{ErrorGroup::form,
                    "failed to open arguments file \"" + dir.path() + "/no\\tsuch\": No such file or directory"}},
        {{"@" + dir.path()},
         ParseError{ErrorGroup::form, "failed to read arguments from \"" + dir.path() + "\": Is a directory"}},
        {{"--even=abc"}, ParseError{ErrorGroup::value, "odd: abc"}},
        {{"--count=x", "--even=abc"},
         ParseError{ErrorGroup::value, R"(strconv.ParseFloat: parsing "x": invalid syntax)"}},
        {{"--secret=a", "--secret=b"}, ParseError{ErrorGroup::value, "flag 'secret' cannot be repeated"}},
        {{"--count=1e19"},
         ParseError{ErrorGroup::value, R"(cannot use "1e19" as a 64-bit integer: value out of range)"}},
        {{"--count=-inf"},
         ParseError{ErrorGroup::value, R"(cannot use "-inf" as a 64-bit integer: value out of range)"}},
        {{"--count=nan"}, ParseError{ErrorGroup::value, R"(cannot use "nan" as a 64-bit integer: not a number)"}},
        {{"--"}, std::nullopt},
        {{"@" + odd}, std::nullopt},
        {{"--count=-9223372036854775808"}, std::nullopt},
    };
    for (const Case& c : cases) {
        Destinations d;
        const auto error = parseWith(d, c.args);
        // Fatal, because the lines below read both errors and need them to be present.
        ASSERT_EQ(error.has_value(), c.error.has_value()) << c.args.front() << (error ? ": " + error->text : "");
        if (!error) continue;
        EXPECT_EQ(error->group, c.error->group) << error->text;
        EXPECT_EQ(error->text, c.error->text);
    }
}

TEST(Parser, StoresValuesAndDefaults) {
    Destinations absent;
    ASSERT_FALSE(parseWith(absent, {}));
    EXPECT_EQ(absent.name, "unset");
    EXPECT_EQ(absent.count, 3);
    EXPECT_EQ(absent.even.s, "ok");
    EXPECT_EQ(absent.secret, "unset");

    Destinations given;
    // After "=" a value may begin with a dash. "9.99" loses its fraction and is not rounded,
    // giving 9, and an empty word is a value like any other.
    ASSERT_FALSE(parseWith(given, {"--name=-dash", "--count", "9.99", "--even", "", "--secret=s"}));
    EXPECT_EQ(given.name, "-dash");
    EXPECT_EQ(given.count, 9);
    EXPECT_EQ(given.even.s, "");
    EXPECT_EQ(given.secret, "s");
}

TEST(Parser, ReadsArgumentsFromFiles) {
    TempDir dir;
    // An empty line is an empty argument (here the value of --even), a CRLF line
    // ending is not part of the argument, and lines are never expanded again.
    const std::string file = dir.write("args", "# settings\n--even\n\n--name\r\n@literal\n");
    Destinations d;
    const auto error = parseWith(d, {"@" + file});
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(d.even.s, "");
    EXPECT_EQ(d.name, "@literal");
}

TEST(Parser, NeverExpandsAValueAfterEquals) {
    TempDir dir;
    // The file exists, so a wrong expansion would show up as "from-file" and not as an error.
    const std::string file = dir.write("args", "from-file\n");
    Destinations d;
    ASSERT_FALSE(parseWith(d, {"--name=@" + file}));
    EXPECT_EQ(d.name, "@" + file);
    Destinations separate;
    ASSERT_FALSE(parseWith(separate, {"--name", "@" + file}));
    EXPECT_EQ(separate.name, "from-file");
}

TEST(Parser, HelpWinsOverValueErrorsButNotFormErrors) {
    Destinations d;
    Parser parser("prog", "A program");
    declare(parser, d);
    // Both value errors stand before --help, so run has to look at all the words before it reports
    // a bad value. The usage text goes to err, with status 0.
    auto help = parser.run(std::vector<std::string>{"--even=abc", "--secret=1", "--secret=2", "--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 0);
    EXPECT_EQ(help->err, parser.usage());
    EXPECT_EQ(help->out, "");

    // The stray word wins although --help comes first.
    auto form = parser.run(std::vector<std::string>{"--help", "extra"});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 1);
    EXPECT_EQ(form->err, "Error parsing commandline arguments: unexpected extra\nprog: error: unexpected extra\n");

    // --help takes no value, so the text after "=" is treated as a stray argument.
    auto valueOfBuiltin = parser.run(std::vector<std::string>{"--help=yes"});
    ASSERT_TRUE(valueOfBuiltin);
    EXPECT_EQ(valueOfBuiltin->err, "Error parsing commandline arguments: unexpected yes\nprog: error: unexpected yes\n");
}

}  // namespace
