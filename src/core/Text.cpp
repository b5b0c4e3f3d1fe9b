/*
 * Locale-free helpers for trimming whitespace, keeping the low 32 bits of a number, repairing
 * UTF-8, escaping bytes for debug lines and turning empty text into JSON null. sanitizeUtf8 takes
 * the expected length of each character from sequenceLength, then checks the second byte against a
 * range that depends on the lead byte.
 */
#include "core/Text.h"

namespace tavrel::text {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Going through the unsigned types keeps only the low 32 bits for any value: 4294967297 gives 1,
// and 4294967295 gives -1.
int32_t low32(long value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value))); }

std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would go past
    // U+10FFFF, so both give 0.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

std::string sanitizeUtf8(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(lead);
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead == 0xE0) low = 0xA0;           // no overlong forms
        if (lead == 0xED) high = 0x9F;          // no surrogates
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        // Take the longest valid start of a sequence; an incomplete one becomes one U+FFFD.
        std::size_t taken = 1;
        if (length > 0) {
            // Only the second byte has a range that depends on the lead; later bytes may be any
            // continuation byte. For E0 80 80, the first 80 is below A0, so the loop stops at
            // taken 1, and the input becomes three U+FFFD: one for E0 and one for each stray 80.
            while (taken < length && i + taken < text.size()) {
                const unsigned char next = byte(i + taken);
                const unsigned char lo = taken == 1 ? low : 0x80;
                const unsigned char hi = taken == 1 ? high : 0xBF;
                if (next < lo || next > hi) break;
                ++taken;
            }
        }
        if (length > 0 && taken == length) {
            out.append(text.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        // A byte that begins nothing is skipped alone, and a valid prefix is skipped whole, so the
        // byte that broke the prefix is read again as a lead.
        i += taken;
    }
    return out;
}

std::string printable(std::string_view bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c >= 0x20 && c <= 0x7e) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xf];
        }
    }
    return text;
}

nlohmann::json textOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace tavrel::text
