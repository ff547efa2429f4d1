/*
 * Covers decoding of percent escapes, the writing of single escapes, and fixed-width hex output.
 * The decoder yields nullopt, or false in its appending form, when an escape is cut short or has a
 * non-hex digit.
 */
#include "platform/strconv/percent.h"

#include <gtest/gtest.h>

namespace platform::strconv {
namespace {

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes) {
    EXPECT_EQ(percentDecode("/api/v1/%71uery"), "/api/v1/query");
    EXPECT_EQ(percentDecode("%2F%2f+"), "//+");
    EXPECT_EQ(percentDecode("%"), std::nullopt);
    EXPECT_EQ(percentDecode("%4"), std::nullopt);
    EXPECT_EQ(percentDecode("%g1"), std::nullopt);
}

TEST(PercentDecode, ReadsPlusAsABlankOnlyInFormText) {
    // Only a raw plus depends on the mode; %2B decodes to a plus in both.
    EXPECT_EQ(percentDecode("a+b%2B", Plus::blank), "a b+");
    EXPECT_EQ(percentDecode("a+b%2B", Plus::literal), "a+b+");
}

TEST(PercentDecode, AppendsAfterWhatIsThere) {
    std::string out = "k=";
    EXPECT_TRUE(appendPercentDecoded(out, "%41%00z"));
    // The explicit length keeps the text after the embedded NUL.
    EXPECT_EQ(out, std::string("k=A\0z", 5));
    EXPECT_FALSE(appendPercentDecoded(out, "%zz"));
}

TEST(PercentEscape, WritesTwoUpperCaseDigits) {
    std::string out;
    for (unsigned char byte : {0x00, 0x2f, 0xab, 0xff}) appendPercentEscape(out, byte);
    EXPECT_EQ(out, "%00%2F%AB%FF");
    // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
    // would not end.
    for (int byte = 0; byte < 256; ++byte) {
        std::string escaped;
        appendPercentEscape(escaped, static_cast<unsigned char>(byte));
        EXPECT_EQ(percentEscapeValue(escaped, 0), byte) << escaped;
    }
}

TEST(Hex, WritesTheGivenNumberOfDigits) {
    std::string out;
    appendHex(out, 0xfffd, 4);
    appendHex(out, 0x1f, 2, HexCase::upper);
    appendHex(out, 0x10ffff, 8);
    EXPECT_EQ(out, "fffd1F0010ffff");
}

}  // namespace
}  // namespace platform::strconv
