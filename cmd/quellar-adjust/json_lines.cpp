#include "cmd/quellar-adjust/json_lines.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serializer.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <vector>

namespace quellar::adjust_tool {
namespace {

constexpr std::size_t kReadSize = 1 << 16;
constexpr std::size_t kWriteThreshold = 1 << 16;

// Written as Boost.JSON's serializer writes a string inside an object: '"'
// and '\\' escaped, every other byte from 0x20 up as it is. Text with a
// control character (rare in an expression or an error) is handed to the
// serializer itself, so its escapes stay exactly Boost.JSON's.
// True when one of the eight bytes in word is '"', '\\' or below 0x20 (a
// byte from 0x80 up may also say true; the caller then looks byte by byte).
bool mayNeedEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return hasZeroByte(word ^ (ones * '"')) || hasZeroByte(word ^ (ones * '\\')) ||
           ((word - ones * 0x20) & ~word & highs) != 0;
}

void appendJsonString(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // Room for every byte escaped and the quotes; written through a pointer,
    // then cut to the length used.
    out.resize(start + 2 * text.size() + 2);
    char* to = out.data() + start;
    *to++ = '"';
    const char* from = text.data();
    const char* const end = from + text.size();
    while (from != end) {
        if (end - from >= 8) {
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            if (!mayNeedEscape(word)) {
                std::memcpy(to, from, 8);
                to += 8;
                from += 8;
                continue;
            }
        }
        const char c = *from++;
        if (static_cast<unsigned char>(c) < 0x20) {
            out.resize(start);
            boost::json::serializer serializer;
            serializer.reset(boost::json::string_view(text.data(), text.size()));
            std::array<char, 4096> chunk;
            while (!serializer.done()) {
                const auto part = serializer.read(chunk.data(), chunk.size());
                out.append(part.data(), part.size());
            }
            return;
        }
        if (c == '"' || c == '\\') *to++ = '\\';
        *to++ = c;
    }
    *to++ = '"';
    out.resize(static_cast<std::size_t>(to - out.data()));
}

// The common input line: a JSON string of printable ASCII whose only escapes
// are the one-character ones. Decodes it into text and says true; anything
// else (blanks around it, \u escapes, bytes outside ASCII that need their
// UTF-8 checked, not a string at all) is left to Boost.JSON's parser.
bool decodeSimpleString(std::string_view line, std::string& text) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return false;
    text.clear();
    const std::string_view inner = line.substr(1, line.size() - 2);
    std::size_t run = 0;  // start of the plain bytes not yet appended
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"') return false;
        if (c != '\\') continue;
        text.append(inner.data() + run, i - run);
        if (++i == inner.size()) return false;  // the closing quote is escaped
        switch (inner[i]) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case '/': text += '/'; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            default: return false;
        }
        run = i + 1;
    }
    text.append(inner.data() + run, inner.size() - run);
    return true;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void appendAdjusted(std::string& out, const ExpressionAdjuster& adjuster, std::string_view restriction,
                    std::string_view expression) {
    auto adjusted = adjuster.Adjust(restriction, expression);
    if (adjusted) {
        out += R"({"ok":true,"expr":)";
        appendJsonString(out, adjusted.value());
    } else {
        out += R"({"ok":false,"error":)";
        appendJsonString(out, adjusted.error());
    }
    out += "}\n";
}

void appendAnswer(std::string& out, const ExpressionAdjuster& adjuster, std::string_view restriction,
                  std::string_view line, std::string& scratch) {
    if (decodeSimpleString(line, scratch)) return appendAdjusted(out, adjuster, restriction, scratch);

    // The parsed line lives in a buffer on the stack for ordinary lines.
    std::array<unsigned char, 4096> memoryBuffer;
    boost::json::monotonic_resource memory(memoryBuffer.data(), memoryBuffer.size());
    std::array<unsigned char, BOOST_JSON_STACK_BUFFER_SIZE> parserStack;
    boost::json::parser parser(boost::json::storage_ptr(), boost::json::parse_options(), parserStack.data(),
                               parserStack.size());
    parser.reset(&memory);
    boost::system::error_code ec;
    parser.write(line.data(), line.size(), ec);
    if (ec) {
        out += R"({"ok":false,"error":)";
        appendJsonString(out, "input line is not JSON: " + ec.message());
        out += "}\n";
        return;
    }
    const boost::json::value value = parser.release();
    if (!value.is_string()) {
        out += R"({"ok":false,"error":"input line is not a JSON string"})";
        out += '\n';
        return;
    }
    const auto& text = value.get_string();
    appendAdjusted(out, adjuster, restriction, std::string_view(text.data(), text.size()));
}

}  // namespace

bool answerLines(const ExpressionAdjuster& adjuster, std::string_view restriction, int in, int out) {
    std::vector<char> input;  // unanswered bytes: at most one partial line after each pass
    std::string answers;
    answers.reserve(kWriteThreshold + 4096);
    std::string scratch;
    auto answer = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        appendAnswer(answers, adjuster, restriction, line, scratch);
        if (answers.size() >= kWriteThreshold) {
            if (!writeAll(out, answers)) return false;
            answers.clear();
        }
        return true;
    };
    for (;;) {
        const std::size_t kept = input.size();
        input.resize(kept + kReadSize);
        ssize_t n;
        do {
            n = ::read(in, input.data() + kept, kReadSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        input.resize(kept + static_cast<std::size_t>(n));
        if (n == 0) break;

        std::string_view pending(input.data(), input.size());
        for (auto end = pending.find('\n', kept); end != std::string_view::npos; end = pending.find('\n')) {
            if (!answer(pending.substr(0, end))) return false;
            pending.remove_prefix(end + 1);
        }
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(input.size() - pending.size()));
        // Everything read so far is answered: let the caller have it before waiting for more.
        if (!writeAll(out, answers)) return false;
        answers.clear();
    }
    if (!input.empty() && !answer(std::string_view(input.data(), input.size()))) return false;
    return writeAll(out, answers);
}

}  // namespace quellar::adjust_tool
