#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrel::devices {

// The longest text a device library may put into the details. A device names
// itself as it likes; every client gets each status, so one huge name would
// overflow every client's queue.
inline constexpr std::size_t kLongestDeviceText = 256;

// At most kLongestDeviceText bytes of text, cut before a UTF-8 sequence that would
// not fit whole.
inline std::string limitedText(std::string_view text) {
    if (text.size() <= kLongestDeviceText) return std::string(text);
    std::size_t cut = kLongestDeviceText;
    // A sequence is at most four bytes: at most three continuation bytes to step back over.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kLongestDeviceText;  // not UTF-8 anyway
    return std::string(text.substr(0, cut));
}

// The same for a NUL-terminated text from a library, read no further than needed.
inline std::string limitedText(const char* text) {
    if (text == nullptr) return {};
    return limitedText(std::string_view(text, strnlen(text, kLongestDeviceText + 1)));
}

}  // namespace tavrel::devices
