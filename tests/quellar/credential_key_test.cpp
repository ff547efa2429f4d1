// The credential key: fixed-size, deterministic, and unambiguous about where
// the cookie ends and the token begins.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quellar/credential_key.h"

namespace quellar {
namespace {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

TEST(CredentialKey, IsTheDigestOfLengthPrefixedCookieAndToken) {
    // sha256 of 00 00 00 00 00 00 00 02 'a' 'b' 'c', and of eight zero bytes followed by "tok".
    EXPECT_EQ(hex(credentialKey("ab", "c")), "290a3daa9b49526a2ed7352cd7f5e69c551a01e15de61fc04c43f780d7172b71");
    EXPECT_EQ(hex(credentialKey("", "tok")), "32b453d72642cf67e88e56ded1e7e7aa129d1c63954c78667bb74ad4681374ae");
}

TEST(CredentialKey, SplitsBetweenCookieAndTokenGiveDifferentKeys) {
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}, {"", ""}, {"", "c"}, {"c", ""},
        {std::string(8, '\0'), "x"}, {"", std::string(8, '\0') + "x"},
        {std::string("\0\0\0\0\0\0\0\1a", 9), ""},  // looks like a length prefix
    };
    std::set<std::string> keys;
    for (const auto& [cookie, token] : credentials) {
        const auto key = credentialKey(cookie, token);
        EXPECT_EQ(key.size(), credentialKeySize);
        EXPECT_EQ(key, credentialKey(cookie, token));
        keys.insert(std::string(key.view()));
    }
    EXPECT_EQ(keys.size(), credentials.size());
}

}  // namespace
}  // namespace quellar
