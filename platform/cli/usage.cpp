/*
 * Lays out the usage text in two columns: flag synopses on the left, wrapped help on the right. A
 * first pass over the visible flags collects the rows and finds the column width; a second one
 * prints them, since no row can be aligned before the widest is known. The positional argument
 * follows in a block with its own indent.
 */
#include "platform/cli/usage.h"

#include <algorithm>

#include "platform/cli/parser.h"

namespace platform::cli {
namespace {

constexpr std::size_t indent = 2;
constexpr std::size_t gap = 2;
// A first column wider than this would squeeze every help text into a narrow
// strip; such a row puts its help on the next line instead.
constexpr std::size_t widestFirstColumn = 40;

}  // namespace

std::vector<std::string> wrapWords(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        // The 1 counts the blank before the word. At width 5, "aa bb cc" gives "aa bb" (2 + 1 + 2
        // = 5 fits) and then "cc". A word longer than the width gets a line of its own, unbroken.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it is emptied before reuse.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // An empty or blank text still yields one empty line, so callers always get at least one.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string renderUsage(const Parser& parser, std::size_t width) {
    struct Row {
        std::string left;
        const std::string* help;
    };
    std::vector<Row> rows;
    std::size_t column = 0;
    for (const Flag& flag : parser.flags()) {
        if (flag.isHidden()) continue;
        rows.push_back({flag.synopsis(), &flag.help()});
        if (rows.back().left.size() <= widestFirstColumn) column = std::max(column, rows.back().left.size());
    }

    const std::size_t helpStart = indent + column + gap;
    // Comparing before subtracting keeps the unsigned result from wrapping round. With a width of
    // 80 and a column of 20, help starts at 24 and gets 56 characters; a narrow width still leaves
    // 20, even if lines then run past it.
    const std::size_t helpWidth = width > helpStart + 20 ? width - helpStart : 20;
    const std::string helpIndent(helpStart, ' ');

    std::string out = "usage: " + parser.programName() + " [<flags>]";
    if (const auto& positional = parser.positional()) out += " [<" + positional->name + ">]";
    out += "\n\n" + parser.description() + "\n\nFlags:\n";
    for (const Row& row : rows) {
        out += std::string(indent, ' ') + row.left;
        if (row.help->empty()) {
            out += "\n";
            continue;
        }
        // True only for rows left out of the column width, so the padding below never subtracts a
        // larger size from a smaller one.
        bool ownLine = row.left.size() > column;
        const auto lines = wrapWords(*row.help, helpWidth);
        for (const std::string& line : lines) {
            if (ownLine) {
                out += "\n" + helpIndent;
            } else {
                out += std::string(column - row.left.size() + gap, ' ');
                ownLine = true;
            }
            out += line;
        }
        out += "\n";
    }
    out += "\n";
    if (const auto& positional = parser.positional()) {
        out += "Args:\n" + std::string(indent, ' ') + "[<" + positional->name + ">]";
        // The 4 covers "[<" and ">]": for a name of 4 letters, continuation lines are indented by
        // 2 + 4 + 4, plus the gap.
        const std::string left(indent + positional->name.size() + 4, ' ');
        bool first = true;
        for (const std::string& line : wrapWords(positional->help, helpWidth)) {
            out += (first ? std::string(gap, ' ') : "\n" + left + std::string(gap, ' ')) + line;
            first = false;
        }
        out += "\n\n";
    }
    return out;
}

}  // namespace platform::cli
