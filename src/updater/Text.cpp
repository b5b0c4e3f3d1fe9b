/*
 * Small parsers: the value of one hexadecimal digit, and the unsigned decimal number at the start
 * of a text.
 */
#include "Text.h"

namespace plovet {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

long leading_decimal(std::string_view text) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Digits past the ninth are read but ignored: "1234567890" gives 123456789.
        if (value < 100000000) value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace plovet
