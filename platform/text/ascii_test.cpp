#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = platform::text;

// Every byte, against the token set written out: the neighbours of the
// symbols (",", "/", ":", "@", "[", "{", DEL) and bytes above 0x7f must not pass.
TEST(Ascii, TokenBytesAreExactlyThoseOfTheTokenSet) {
    const std::string_view tokenSet =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int c = 0; c < 256; ++c) {
        const bool expected = tokenSet.find(static_cast<char>(c)) != std::string_view::npos;
        EXPECT_EQ(text::IsTokenByte(static_cast<unsigned char>(c)), expected) << c;
    }
    EXPECT_TRUE(text::IsToken("chunked"));
    EXPECT_FALSE(text::IsToken(""));
    EXPECT_FALSE(text::IsToken("chunked x"));
    EXPECT_FALSE(text::IsToken(std::string_view("a\0", 2)));
}

// Only the 26 letters fold: bytes one bit apart from a letter's other case
// ("@" and "`", "[" and "{") and bytes above 0x7f compare as they are.
TEST(Ascii, ComparesWithoutCaseOnlyTheAsciiLetters) {
    EXPECT_TRUE(text::EqualsIgnoreCase("Transfer-Encoding", "tRANSFER-eNCODING"));
    EXPECT_TRUE(text::EqualsIgnoreCase("", ""));
    EXPECT_FALSE(text::EqualsIgnoreCase("chunked", "chunke"));
    EXPECT_FALSE(text::EqualsIgnoreCase("@", "`"));
    EXPECT_FALSE(text::EqualsIgnoreCase("[", "{"));
    EXPECT_FALSE(text::EqualsIgnoreCase("\xc0", "\xe0"));
    EXPECT_FALSE(text::EqualsIgnoreCase("k", "\xe2\x84\xaa"));  // KELVIN SIGN
}

// Blanks are space and tab alone: a CR, LF, VT, FF or NUL is content.
TEST(Ascii, TrimsSpacesAndTabsAlone) {
    EXPECT_EQ(text::TrimBlanks(" \t a b \t "), "a b");
    EXPECT_EQ(text::TrimBlanks(" \t "), "");
    EXPECT_EQ(text::TrimBlanks("\r\na\v\f"), "\r\na\v\f");
    EXPECT_EQ(text::TrimBlanks(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));
}

TEST(Ascii, SplitsACommaListKeepingEmptyElements) {
    struct Case {
        std::string_view list;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"", {""}},
        {"gzip", {"gzip"}},
        {" gzip ,\tchunked\t", {"gzip", "chunked"}},
        {",a,,", {"", "a", "", ""}},
        {"a b, c", {"a b", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        EXPECT_TRUE(text::EachListElement(c.list, [&](std::string_view element) {
            seen.emplace_back(element);
            return true;
        }));
        EXPECT_EQ(seen, c.elements) << c.list;
    }
    int calls = 0;
    EXPECT_FALSE(text::EachListElement("a,b,c", [&](std::string_view element) {
        ++calls;
        return element != "b";
    }));
    EXPECT_EQ(calls, 2) << "the visit goes on after a call said stop";

    EXPECT_TRUE(text::ListHasElement("keep-alive, Close", "close"));
    EXPECT_TRUE(text::ListHasElement("\t100-Continue ", "100-continue"));
    EXPECT_FALSE(text::ListHasElement("closed, xclose", "close"));
    EXPECT_FALSE(text::ListHasElement("", "close"));
}

}  // namespace
