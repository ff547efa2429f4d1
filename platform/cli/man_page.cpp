/*
 * Builds the whole manual page as one roff string from the parser's flags and its manual texts, in
 * the fixed order NAME, SYNOPSIS, DESCRIPTION, OPTIONS and then the program's own sections. Free
 * text goes through a helper that escapes it and guards the start of the line, while macro
 * arguments are escaped and quoted. Font changes are added around text that is already escaped,
 * since escaping them too would print them literally.
 */
#include "platform/cli/man_page.h"

#include <cctype>

#include "platform/cli/parser.h"

namespace platform::cli {
namespace {

// A line of text that begins with "." or "'" would be read as a request.
std::string textLine(std::string_view text) {
    if (text.empty()) return {};  // a blank line would start a new paragraph
    std::string line = roffEscape(text);
    // \& prints nothing but takes the first place on the line, so ".profile" comes out as text.
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) line.insert(0, "\\&");
    return line + "\n";
}

std::string upper(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out;
}

// Macro arguments are quoted; a double quote inside is written twice.
std::string macroArgument(std::string_view text) {
    // The outer quotes keep a text with blanks together as one argument; a"b becomes "a""b".
    std::string out = "\"";
    for (char c : roffEscape(text)) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

}  // namespace

std::string roffEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\e"; break;
            case '-': out += "\\-"; break;
            // A line break kept here would start a new input line in the middle of a text, where a
            // leading "." would count as a request.
            case '\n': out += ' '; break;
            default: out += c;
        }
    }
    return out;
}

std::string renderManPage(const Parser& parser) {
    const std::string& name = parser.programName();
    const ManualPage& manual = parser.manual();
    std::string out;
    // The program name stands in for a missing version, so that header field is filled either way.
    out += ".TH " + macroArgument(upper(name)) + " 1 " + macroArgument(manual.date) + " " +
           macroArgument(manual.version.empty() ? name : manual.version) + " \"User Commands\"\n";
    // Flag names and URLs read badly when hyphenated or stretched to justify.
    out += ".nh\n.ad l\n";
    out += ".SH NAME\n";
    out += textLine(name + " - " + (manual.summary.empty() ? parser.description() : manual.summary));
    out += ".SH SYNOPSIS\n";
    out += ".B " + macroArgument(name) + "\n";
    out += "[\\fI<flags>\\fR]";
    if (const auto& positional = parser.positional()) out += " [\\fI" + roffEscape(positional->name) + "\\fR]";
    out += "\n";
    out += ".SH DESCRIPTION\n";
    if (manual.description.empty()) {
        out += textLine(parser.description());
    } else {
        for (std::size_t i = 0; i < manual.description.size(); ++i) {
            // The section heading already opens the first paragraph, so the separator goes only
            // between paragraphs.
            if (i > 0) out += ".PP\n";
            out += textLine(manual.description[i]);
        }
    }
    out += ".SH OPTIONS\n";
    for (const Flag& flag : parser.flags()) {
        if (flag.isHidden()) continue;
        out += ".TP\n";
        const std::string synopsis = flag.synopsis();
        // Splits at the first "=", so one inside the default stays with the value:
        // --cache-max-size=1000 prints the name in bold, a plain "=" and 1000 in italics. Without
        // "=", npos makes substr take the whole synopsis.
        const auto equals = synopsis.find('=');
        out += "\\fB" + roffEscape(synopsis.substr(0, equals)) + "\\fR";
        if (equals != std::string::npos) out += "=\\fI" + roffEscape(synopsis.substr(equals + 1)) + "\\fR";
        out += "\n";
        out += textLine(flag.help());
    }
    if (const auto& positional = parser.positional()) {
        out += ".TP\n\\fI" + roffEscape(positional->name) + "\\fR\n" + textLine(positional->help);
    }
    for (const ManualSection& section : manual.sections) {
        out += ".SH " + macroArgument(upper(section.title)) + "\n";
        // An entry without a term needs a paragraph break only when another entry precedes it; a
        // tagged entry brings its own break with .TP.
        bool first = true;
        for (const ManualEntry& entry : section.entries) {
            if (!entry.term.empty()) {
                out += ".TP\n\\fB" + roffEscape(entry.term) + "\\fR\n";
            } else if (!first) {
                out += ".PP\n";
            }
            out += textLine(entry.text);
            first = false;
        }
    }
    return out;
}

}  // namespace platform::cli
