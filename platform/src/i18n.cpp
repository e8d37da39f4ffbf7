/*
 * Converts text between UTF-8 and UTF-16, replacing ill-formed parts instead of failing on them.
 * Both directions work one code point at a time and keep no state between calls. From UTF-8,
 * decodeAt reports a code point and the bytes it used, appendUtf16 writes it, and the loop moves
 * on by that count. From UTF-16, to_string joins the surrogate pairs itself and appendUtf8 writes
 * the result. The append helpers check nothing, so their callers must hand them a code point up to
 * U+10FFFF that is no surrogate.
 */
#include "fl/i18n.h"

#include <cstddef>

namespace fl::i18n {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The first byte of a well-formed sequence fixes its length and the range of
// its second byte; every later byte lies in 80..BF.
struct Lead {
    std::size_t length;  // 0: the byte starts no sequence
    // The inclusive bounds of the second byte; unused for lengths 0 and 1.
    unsigned char low;
    unsigned char high;
};

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    // Must come before the E1..EF test, which also matches ED and would let surrogates through.
    if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
    if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// Indexed by sequence length: the bits of the first byte that carry payload. Entry 0 is never
// read, since decodeAt returns first.
constexpr unsigned char kPayloadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};

struct Decoded {
    char32_t codePoint;
    std::size_t consumed;
};

// Decodes the sequence at `pos`; an ill-formed one yields U+FFFD and consumes
// its maximal well-formed prefix, or the single byte when there is none.
Decoded decodeAt(const std::string& text, std::size_t pos) {
    const auto first = static_cast<unsigned char>(text[pos]);
    const Lead lead = leadOf(first);
    if (lead.length == 0) return {kReplacement, 1};
    char32_t codePoint = first & kPayloadMask[lead.length];
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (pos + i >= text.size()) return {kReplacement, i};
        // Where char is signed, a byte such as 0x82 would be negative and fail the range test
        // without this cast.
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        // The offending byte is not consumed, as it may start a sequence: E2 82 7A gives U+FFFD,
        // then "z". Since i is at least 1, the caller still advances.
        if (byte < low || byte > high) return {kReplacement, i};
        // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (byte & 0x3Fu);
    }
    return {codePoint, lead.length};
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D DE00.
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string to_ustring(const std::string& text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decodeAt(text, pos);
        appendUtf16(out, decoded.codePoint);
        pos += decoded.consumed;
    }
    return out;
}

std::string to_string(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char16_t unit = text[pos];
        if (isHighSurrogate(unit) && pos + 1 < text.size() && isLowSurrogate(text[pos + 1])) {
            // Advancing pos here skips the low half; the high half is already held in unit.
            appendUtf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (text[++pos] - 0xDC00u));
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace fl::i18n
