#pragma once

#include <string_view>

// The digits in the dock's replies and in firmware files. plovet links nothing of the
// service; these are its own.
namespace plovet {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Leading decimal digits, like atoi without a sign; stops growing at 9 digits.
long leading_decimal(std::string_view text);

}  // namespace plovet
