#pragma once

#include <string_view>

// plovet links nothing of the service, so it keeps its few text helpers here rather
// than use the service's base library (core/Text.h).
namespace plovet {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Leading decimal digits, like atoi without a sign; stops growing at 9 digits.
long leading_decimal(std::string_view text);

}  // namespace plovet
