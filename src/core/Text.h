#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Text and JSON helpers every part of the service may use. No state, no log, no
// exceptions, no dependence on the process locale.
namespace tavrel::text {

// The C locale's whitespace, whatever the process locale says; bytes above 127 never are.
bool isSpace(char c);

// The text without leading and trailing whitespace.
std::string trim(std::string_view text);

// The low 32 bits of a number, as a signed value: how the docks' numbers are kept.
int32_t low32(long value);

// How many bytes a UTF-8 character that begins with this byte has: 1 for ASCII, 2 to 4
// for a lead byte, 0 for a byte that begins none (a continuation byte, or one that never
// appears in UTF-8).
std::size_t sequenceLength(unsigned char lead);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it always survives
// JSON and a client can send it back unchanged.
std::string sanitizeUtf8(std::string_view text);

// Received or sent bytes made readable for debug lines: "\n", "\r", printable
// ASCII as it is, every other byte as "\xhh".
std::string printable(std::string_view bytes);

// An empty text is JSON null.
nlohmann::json textOrNull(const std::string& text);

}  // namespace tavrel::text
