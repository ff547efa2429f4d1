#include "platform/strconv/ascii.h"

#include <gtest/gtest.h>

namespace platform::strconv::ascii {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(toLower("Content-TYPE: @[`{ \xC3\x89"), "content-type: @[`{ \xC3\x89");
    EXPECT_TRUE(iequals("X-Auth-Token", "x-auth-TOKEN"));
    EXPECT_FALSE(iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
    EXPECT_FALSE(iequals("[", "{"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
}

}  // namespace
}  // namespace platform::strconv::ascii
