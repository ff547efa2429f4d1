/*
 * Runs parseFloat over tables of text and checks both outcomes of its result: a value when ok()
 * holds, an error message when it does not. The loops assert ok() first, because value() and
 * error() are each meant for one outcome, and a failed assertion ends the whole test rather than
 * just that row. Values are compared exactly, with no tolerance.
 */
#include "platform/strconv/parse_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using platform::strconv::parseFloat;

struct Accepted {
    std::string text;
    double value;
};

TEST(ParseFloat, ReadsNumbers) {
    // An exponent after e scales by ten and one after p by two: 25e-1 is 25 / 10 = 2.5, 0x1.8p3 is
    // 1.5 * 8 = 12, and -0X10P-4 is -(16 / 16) = -1. 0x1p-1080 lies below the smallest subnormal
    // double, 2^-1074, and reads as zero.
    const Accepted cases[] = {
        {"0", 0.0},
        {"1000", 1000.0},
        {"+7", 7.0},
        {"-5", -5.0},
        {"2.9", 2.9},
        {"-2.9", -2.9},
        {".5", 0.5},
        {"1.", 1.0},
        {"1e3", 1000.0},
        {"1E3", 1000.0},
        {"1e+3", 1000.0},
        {"25e-1", 2.5},
        {"0.001e5", 100.0},
        {"007", 7.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1e-400", 0.0},  // too small to hold: reads as zero, no error
        {"0e999999", 0.0},
        {"0x1.8p3", 12.0},
        {"-0X10P-4", -1.0},
        {"0x1p-1080", 0.0},
    };
    for (const auto& c : cases) {
        auto result = parseFloat(c.text);
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
        EXPECT_EQ(result.value(), c.value) << c.text;
    }
}

TEST(ParseFloat, ReadsSpecialForms) {
    for (const char* text : {"inf", "Inf", "+INF", "infinity", "Infinity"}) {
        auto result = parseFloat(text);
        ASSERT_TRUE(result.ok()) << text;
        EXPECT_EQ(result.value(), std::numeric_limits<double>::infinity()) << text;
    }
    auto negative = parseFloat("-Inf");
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ(negative.value(), -std::numeric_limits<double>::infinity());
    for (const char* text : {"nan", "NaN", "NAN"}) {
        auto result = parseFloat(text);
        ASSERT_TRUE(result.ok()) << text;
        // NaN compares unequal even to itself, so EXPECT_EQ could not be used here.
        EXPECT_TRUE(std::isnan(result.value())) << text;
    }
}

struct Rejected {
    std::string text;
    std::string message;
};

TEST(ParseFloat, NamesTheTextAndTheReason) {
    // The message repeats the input in quoted form: the raw strings hold a backslash and an n
    // where the input holds a real newline. Overflow is an error, unlike underflow: 1.8e308 is
    // above the largest double, about 1.797e308, and 0x1p1024 is just past the binary exponent
    // range.
    const Rejected cases[] = {
        {"abc", R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
        {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
        {"1 ", R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
        {"1,5", R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
        {"1_000", R"(strconv.ParseFloat: parsing "1_000": invalid syntax)"},
        {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
        {"-", R"(strconv.ParseFloat: parsing "-": invalid syntax)"},
        {"+-1", R"(strconv.ParseFloat: parsing "+-1": invalid syntax)"},
        {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
        {"1e+", R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
        {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
        {"0x10", R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},  // hex needs a p exponent
        {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
        {"-nan", R"(strconv.ParseFloat: parsing "-nan": invalid syntax)"},
        {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
        {"1\n", R"(strconv.ParseFloat: parsing "1\n": invalid syntax)"},
        {"say \"1\"", R"(strconv.ParseFloat: parsing "say \"1\"": invalid syntax)"},
        {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
        {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
        {"1.8e308", R"(strconv.ParseFloat: parsing "1.8e308": value out of range)"},
        {"0x1p1024", R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
    };
    for (const auto& c : cases) {
        auto result = parseFloat(c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), c.message);
    }
}

}  // namespace
