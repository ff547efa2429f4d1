#pragma once
// What a program's manual page says beyond its flags: the one-line summary,
// the version and date in the header, the description and further sections
// (files, environment, exit status, see also).

#include <string>
#include <vector>

namespace platform::cli {

// A paragraph, or with a term a tagged paragraph: the term in bold, then the text.
struct ManualEntry {
    std::string term;
    std::string text;
};

struct ManualSection {
    std::string title;  // printed in capitals, e.g. "EXIT STATUS"
    std::vector<ManualEntry> entries;
};

struct ManualPage {
    std::string summary;  // the NAME line after "program - "; the parser's description when empty
    std::string version;  // e.g. "quellar 0.1.0"
    std::string date;     // e.g. "2024-01-01"
    std::vector<std::string> description;  // paragraphs; the parser's description when empty
    std::vector<ManualSection> sections;    // after OPTIONS, in order
};

}  // namespace platform::cli
