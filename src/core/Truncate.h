#pragma once

#include <cmath>
#include <limits>
#include <optional>

namespace tavrel {

// A real truncated toward zero to an integer type; nothing when the value is not
// finite or does not fit, where a plain conversion would be undefined. Device
// details and the history's columns both take numbers this way.
template <typename Integer>
std::optional<Integer> truncated(double value) {
    const double whole = std::trunc(value);
    // 2^(bits-1) is exact as a double; the upper bound itself does not fit.
    constexpr double lower = static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr double upper = -lower;
    if (!(whole >= lower && whole < upper)) return std::nullopt;
    return static_cast<Integer>(whole);
}

}  // namespace tavrel
