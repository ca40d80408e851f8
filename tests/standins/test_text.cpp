// The stand-ins' and tests' one wide <-> UTF-8 conversion: lengths, terminators and broken text.
#include <gtest/gtest.h>

#include <string>

#include "standin_text.h"

namespace {

using standin_text::Utf16;
using standin_text::Utf8;

TEST(StandinText, RoundTripsWhatUtf16Holds) {
    // One, two, three and four UTF-8 bytes per character; the last one a surrogate pair.
    const std::string utf8 = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\x91";
    const WString wide = {u'a', 0x00FC, 0x20AC, 0xD83D, 0xDD11};
    EXPECT_EQ(Utf16(utf8), wide);
    EXPECT_EQ(Utf8(wide), utf8);
    EXPECT_EQ(Utf8(wide.c_str()), utf8);
}

TEST(StandinText, EmptyNullAndEmbeddedNul) {
    EXPECT_EQ(Utf8(static_cast<const WCHAR *>(nullptr)), "");
    EXPECT_EQ(Utf8(W("")), "");
    EXPECT_EQ(Utf8(WStringView()), "");
    EXPECT_EQ(Utf16(""), WString());
    EXPECT_EQ(Utf16(std::string_view()), WString());

    // A view keeps what follows a NUL; a pointer ends there (a BSTR goes as a view of its length).
    const WString wide(W("ab\0cd"), 5);
    EXPECT_EQ(Utf8(wide), std::string("ab\0cd", 5));
    EXPECT_EQ(Utf8(wide.c_str()), "ab");
    BSTR b = SysAllocStringLen(wide.data(), 5);
    EXPECT_EQ(Utf8(WStringView(b, SysStringLen(b))), std::string("ab\0cd", 5));
    SysFreeString(b);
    EXPECT_EQ(Utf16(std::string("x\0y", 3)), WString(W("x\0y"), 3));
}

TEST(StandinText, BrokenTextBecomesTheReplacementCharacter) {
    EXPECT_EQ(Utf8(WString{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");  // lone surrogate
    EXPECT_EQ(Utf16("a\xFF" "b"), (WString{u'a', 0xFFFD, u'b'}));        // byte that starts nothing
}

}  // namespace
