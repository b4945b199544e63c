// UTF-8: the one check and lossy decoding, and the readers and writers built
// on it treating the same bad bytes alike.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/data_api.h"
#include "radio/protocol.h"
#include "store/json_writer.h"

namespace talven {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, EveryReaderAndWriterReplacesTheSameBadBytesAlike) {
    const struct {
        std::string in;
        std::string lossy;  // each maximal ill-formed subpart as one U+FFFD
    } cases[] = {
        {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"x\xE2\x82y", "x" + R + "y"},               // a three-byte sequence cut short: one
        {"\xF0\x9F\x98z", R + "z"},                   // four bytes cut short: one
        {"\x80\x80", R + R},                          // stray continuation bytes: one each
        {"\xC0\xAF", R + R},                          // overlong: byte by byte
        {"\xED\xA0\x80", R + R + R},                  // an encoded surrogate: byte by byte
        {"\xF4\x90\x80\x80", R + R + R + R},          // beyond U+10FFFF
        {"end\xC3", "end" + R},                       // cut at the very end
        {"\xE0\x80\xAF|\xF5", R + R + R + "|" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lossy);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy);
        EXPECT_TRUE(is_valid_utf8(c.lossy));
        // The stored files' writer.
        std::string json;
        append_json_string(json, c.in);
        EXPECT_EQ(json, "\"" + c.lossy + "\"");
        // The radio frame reader: a line without a frame shows its text.
        auto frame = parse_frame(c.in + "\r\n");
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().line, c.lossy);
        // A service's error body.
        EXPECT_EQ(http_error_text(500, c.in), "Moxen returned 500: " + c.lossy);
    }
}

TEST(Utf8, CharactersAreCountedAndCutWhole) {
    EXPECT_EQ(count_chars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(take_chars("a\xC3\xA9\xF0\x9F\x98\x80", 2), "a\xC3\xA9");
}

TEST(Utf8, ControlBytesBecomeTheirPicturesButLineBreaksAndTabsStay) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"bib 1\0" "2\nnext"s, "bib 1\xE2\x90\x80" "2\nnext"},          // NUL: U+2400
        {"\x01\x1B[0m\x1F"s, "\xE2\x90\x81\xE2\x90\x9B[0m\xE2\x90\x9F"},  // SOH, ESC, US
        {"a\tb\r\nc"s, "a\tb\r\nc"},
        {"\x7F \xC3\xA9 \xF0\x9F\x98\x80"s, "\x7F \xC3\xA9 \xF0\x9F\x98\x80"},  // DEL and non-ASCII stay
        {""s, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(with_control_pictures(c.in), c.out) << c.in;
    EXPECT_EQ(with_control_pictures("x\0"s).find('\0'), std::string::npos);
}

}  // namespace
}  // namespace talven
