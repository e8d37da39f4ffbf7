/*
 * Checks both UTF conversions against tables of paired texts. Well-formed pairs are converted in
 * both directions, while ill-formed input is tested one way only, because U+FFFD does not lead
 * back to the original bytes. Each table therefore decides which side of a Case is the input and
 * which the expected result.
 */
#include "fl/i18n.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    // Printed when a check fails, to tell which row it was.
    const char* what;
    std::string utf8;
    std::u16string utf16;
};

// Well-formed text in every sequence length, including the edges of each
// range and characters outside the basic plane.
const std::vector<Case> kWellFormed = {
    {"empty", "", u""},
    {"ascii with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two-byte", "\xC2\x80\xC3\xA9\xDF\xBF", u"\u0080\u00E9\u07FF"},
    {"three-byte", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", u"\u0800\u20AC\uFFFF"},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
    {"outside the basic plane", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     u"\U00010000\U0001F600\U0010FFFF"},
    {"mixed", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\x89 /opt/x", u"Gr\u00FC\u00DF \U0001F389 /opt/x"},
};

TEST(I18n, WellFormedTextRoundTripsExactly) {
    for (const Case& c : kWellFormed) {
        EXPECT_EQ(fl::i18n::to_ustring(c.utf8), c.utf16) << c.what;
        // The reverse direction shows that nothing was lost, including the embedded NUL.
        EXPECT_EQ(fl::i18n::to_string(c.utf16), c.utf8) << c.what;
    }
}

// Each maximal ill-formed part becomes one U+FFFD; the text around it stays.
const std::vector<Case> kIllFormedUtf8 = {
    {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
    {"two stray continuation bytes", "\x80\xBF", u"\uFFFD\uFFFD"},
    {"truncated two-byte at end", "a\xC3", u"a\uFFFD"},
    {"truncated three-byte before ascii", "\xE2\x82z", u"\uFFFDz"},
    {"truncated four-byte at end", "\xF0\x9F\x98", u"\uFFFD"},
    {"truncated then complete", "\xE2\x82\xE2\x82\xAC", u"\uFFFD\u20AC"},
    {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong NUL", "\xC1\x80", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead beyond F4", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"bytes FE and FF", "\xFE\xFF", u"\uFFFD\uFFFD"},
};

// The count of U+FFFD matters as much as their presence: E2 82 is one truncated prefix and gives
// one, but in ED A0 80 the second byte is already out of range, so each byte gives its own.
TEST(I18n, IllFormedUtf8BecomesReplacementCharacters) {
    for (const Case& c : kIllFormedUtf8) {
        EXPECT_EQ(fl::i18n::to_ustring(c.utf8), c.utf16) << c.what;
    }
}

const std::vector<Case> kIllFormedUtf16 = {
    {"lone high surrogate at end", "a\xEF\xBF\xBD", u"a\xD800"},
    {"lone low surrogate", "\xEF\xBF\xBDz", u"\xDC00z"},
    {"high surrogate before ascii", "\xEF\xBF\xBDz", u"\xDBFFz"},
    {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800"},
    {"two high surrogates then low", "\xEF\xBF\xBD\xF0\x90\x80\x80", u"\xD800\xD800\xDC00"},
};

TEST(I18n, UnpairedUtf16SurrogatesBecomeReplacementCharacters) {
    for (const Case& c : kIllFormedUtf16) {
        EXPECT_EQ(fl::i18n::to_string(c.utf16), c.utf8) << c.what;
    }
}

}  // namespace
