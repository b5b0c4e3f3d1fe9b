// The text helpers every folder of the service uses on what it reads from outside.
#include "core/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrel::text {
namespace {

TEST(Printable, BytesForDebugLines) {
    EXPECT_EQ(tavrel::text::printable(std::string("ok >>\r\n\x01\x7f\xff", 10)), "ok >>\\r\\n\\x01\\x7f\\xff");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\x80", R},
        {"\xC3", R},
        {"\xE2\x82", R},  // cut short at the end: one replacement
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xE0\x80\x80", R + R + R},          // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::sanitizeUtf8(in), out) << nlohmann::json(out).dump();
}

}  // namespace
}  // namespace tavrel::text
