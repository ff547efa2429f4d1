// quellar-adjust [--restriction=R] EXPR
// quellar-adjust [--restriction=R] --jsonl
//
// Adjusts one expression given as an argument, or one JSON string per line of
// standard input, for the restriction R (empty or absent: unrestricted).

#include <boost/json.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quellar/adjust.h"

namespace {

constexpr std::string_view kUsage = "usage: quellar-adjust [--restriction=PROJECT] (EXPR | --jsonl)\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

std::string resultLine(const quellar::ExpressionAdjuster& adjuster, std::string_view restriction,
                       std::string_view line) {
    boost::json::object reply;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_string()) {
        reply["ok"] = false;
        reply["error"] = ec ? "input line is not JSON: " + ec.message() : std::string("input line is not a JSON string");
    } else {
        const auto& s = v.get_string();
        auto r = adjuster.Adjust(restriction, std::string_view(s.data(), s.size()));
        if (r) {
            reply["ok"] = true;
            reply["expr"] = r.value();
        } else {
            reply["ok"] = false;
            reply["error"] = r.error();
        }
    }
    return boost::json::serialize(reply);
}

}  // namespace

int main(int argc, char** argv) {
    std::string restriction;
    bool jsonl = false;
    std::optional<std::string> expr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.rfind("--restriction=", 0) == 0) {
            restriction = arg.substr(std::string_view("--restriction=").size());
        } else if (arg == "--jsonl") {
            jsonl = true;
        } else if (arg == "--") {
            if (i + 2 != argc || expr) return usage();
            expr = argv[++i];
        } else if (arg.size() > 1 && arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            if (expr) return usage();
            expr = std::string(arg);
        }
    }
    if (jsonl == expr.has_value()) return usage();

    const quellar::ExpressionAdjuster adjuster;
    if (!jsonl) {
        auto r = adjuster.Adjust(restriction, *expr);
        if (!r) {
            std::cerr << r.error() << '\n';
            return 1;
        }
        std::cout << r.value() << '\n';
        return 0;
    }
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::cout << resultLine(adjuster, restriction, line) << '\n';
    }
    std::cout.flush();
    return 0;
}
