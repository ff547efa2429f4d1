#pragma once
// Shell completion of flag names (and of the values a flag hints at). The
// scripts ask the program itself, through --completion-bash, so they never go
// out of date with the flags.

#include <span>
#include <string>
#include <vector>

namespace platform::cli {

class Parser;

// words are the arguments typed so far; the last one is the word being
// completed (empty when the cursor follows a blank). bash hands over "=" as a
// word of its own, so "--name", "=" and a partial value mean the same as
// "--name=" and the partial value.
std::vector<std::string> completeWords(const Parser& parser, std::span<const std::string> words);

std::string bashCompletionScript(const std::string& programName);
std::string zshCompletionScript(const std::string& programName);

}  // namespace platform::cli
