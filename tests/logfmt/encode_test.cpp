/*
 * Pins the text that values, keys and field lists become in a log line. Values are quoted and
 * escaped when they need it, keys lose the offending characters instead, and a field list joins
 * both with equals signs and single blanks. Each check appends to an empty string and compares the
 * whole result.
 */
#include "platform/logfmt/encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::logfmt;

std::string encoded(const Value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

TEST(Encode, Values) {
    const std::pair<Value, std::string> cases[] = {
        {text("plain"), "plain"},
        {text("Validate token"), R"("Validate token")"},
        {text(""), ""},
        {text("null"), R"("null")"},
        {bytes("null"), "null"},
        {absent(), "null"},
        {bytes(""), ""},
        {text("a=b"), R"("a=b")"},
        {text("say \"hi\""), R"("say \"hi\"")"},
        {text("back\\slash"), R"(back\slash)"},
        {text("back\\ slash"), R"("back\\ slash")"},
        {text("line\nnext"), R"("line\nnext")"},
        {text("cr\rtab\t"), R"("cr\rtab\t")"},
        {text(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
        {text(std::string("nul\0", 4)), R"("nul\u0000")"},
        {text("del\x7f"), "del\x7f"},
        {text("del\x7f "), "\"del\x7f \""},
        {text("caf\xc3\xa9"), "caf\xc3\xa9"},
        {text("caf\xc3\xa9 au lait"), "\"caf\xc3\xa9 au lait\""},
        {text("\xe2\x82\xac"), "\xe2\x82\xac"},
        {text("bad\xff"), R"("bad\ufffd")"},
        {text("\xe2\x82"), R"("\ufffd\ufffd")"},
        {text("\xc0\xaf"), R"("\ufffd\ufffd")"},           // overlong "/"
        {text("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {text("\xef\xbf\xbd"), R"("\ufffd")"},              // U+FFFD itself
        {bytes("{\"data\":[]}\n"), R"("{\"data\":[]}\n")"},
        {bytes("x\xfe"), R"("x\ufffd")"},
        {failure(platform::Failure{"dial tcp: refused"}), R"("dial tcp: refused")"},
        {severity(Severity::warn), "warn"},
        {text("http://h/api/v1/query?query=up"), R"("http://h/api/v1/query?query=up")"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(encoded(value), expected) << value.data();
}

TEST(Encode, KeysLoseWhatWouldBreakTheLine) {
    // U+FFFD is dropped from a key even when it is validly encoded, as the row that ends up as
    // "rx" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"msg", "msg"},
        {"a b", "ab"},
        {"k=v", "kv"},
        {"q\"uote", "quote"},
        {"tab\tnew\n", "tabnew"},
        {"bad\xff", "bad"},
        {"r\xef\xbf\xbdx", "rx"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"back\\slash\x7f", "back\\slash\x7f"},
        {"", ""},
    };
    for (const auto& [key, expected] : cases) {
        std::string out;
        appendKey(out, key);
        EXPECT_EQ(out, expected) << key;
    }
}

TEST(Encode, PairsInOrderSeparatedByOneBlank) {
    // The blank in "b c" is dropped because it is in a key, the one in "x y" is quoted because it
    // is in a value.
    const std::vector<Field> fields{{"a", text("1")}, {"b c", text("x y")}, {"e", text("")}, {"n", absent()}};
    std::string out;
    appendFields(out, fields);
    EXPECT_EQ(out, R"(a=1 bc="x y" e= n=null)");
}

}  // namespace
