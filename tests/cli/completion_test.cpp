/*
 * Checks which words completion offers for a partly typed command line, and how the bash and zsh
 * scripts attach themselves to a program. completeWords takes a parser with its declared flags and
 * the words so far; the last word is the one being completed, and the earlier ones decide whether
 * a flag or a value is due.
 */
#include "platform/cli/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/parser.h"

namespace {

using Words = std::vector<std::string>;

TEST(Completion, OffersFlagsAndHintedValues) {
    std::string level, address;
    platform::cli::Parser parser("prog", "Does things");
    parser.flag("level", "Level.").hints({"debug", "info"}).into(level);
    parser.flag("listen", "Address.").into(address);
    parser.flag("secret", "Hidden.").hidden().into(address);
    struct Case {
        Words words;
        Words candidates;
    };
    // A flag already given is not offered again. A lone "=" is a word of its own because bash
    // splits --level=i in three; the candidate is then the bare value, while an unsplit --level=d
    // gets the whole word back.
    const Case cases[] = {
        {{}, {"--help", "--level", "--listen"}},
        {{""}, {"--help", "--level", "--listen"}},
        {{"--l"}, {"--level", "--listen"}},
        {{"--le"}, {"--level"}},
        {{"--help-"}, {}},  // hidden built-ins are not offered
        {{"--se"}, {}},
        {{"--level=info", "--"}, {"--help", "--listen"}},
        {{"--level", "info", ""}, {"--help", "--listen"}},
        {{"--level", ""}, {"debug", "info"}},
        {{"--level", "d"}, {"debug"}},
        {{"--level", "="}, {"debug", "info"}},
        {{"--level", "=", "i"}, {"info"}},
        {{"--level=d"}, {"--level=debug"}},
        {{"--listen", ""}, {}},  // no hints: the shell falls back to file names
        {{"serve"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::cli::completeWords(parser, c.words), c.candidates)
            << (c.words.empty() ? "(none)" : c.words.back());
    }
}

// The hyphen becomes an underscore in the function name only. zsh looks for #compdef on the first
// line, hence the match at offset 0.
TEST(Completion, ScriptsRegisterUnderTheProgramName) {
    const std::string bash = platform::cli::bashCompletionScript("my-prog");
    EXPECT_NE(bash.find("complete -o default -F _my_prog_complete 'my-prog'\n"), std::string::npos) << bash;
    const std::string zsh = platform::cli::zshCompletionScript("my-prog");
    EXPECT_EQ(zsh.rfind("#compdef my-prog\n", 0), 0u) << zsh;
    EXPECT_NE(zsh.find("compdef _my_prog_complete 'my-prog'\n"), std::string::npos) << zsh;
}

}  // namespace
