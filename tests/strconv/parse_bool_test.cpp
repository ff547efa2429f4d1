/*
 * Checks that parseBool takes six exact spellings for true and six for false, and gives nullopt
 * for the others tried, such as mixed case, added blanks or no text.
 */
#include "platform/strconv/parse_bool.h"

#include <gtest/gtest.h>

namespace {

using platform::strconv::parseBool;

TEST(ParseBool, AcceptsOnlyTheListedSpellings) {
    for (const char* text : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parseBool(text), true) << text;
    for (const char* text : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parseBool(text), false) << text;
    for (const char* text : {"", "yes", "tRUE", "true ", " 1", "2", "on", "falsee"}) {
        EXPECT_EQ(parseBool(text), std::nullopt) << text;
    }
}

}  // namespace
