#include "firmware/Output.h"

#include <algorithm>

namespace tavrel::firmware {
namespace {

// Anything above this is not a percentage; stopping here keeps long digit runs
// from overflowing.
constexpr int kTooMuch = 101;

bool reportsFailure(std::string_view text) {
    return text.starts_with("ERROR") || text.find("Failed") != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

OutputLine readOutputLine(std::string_view line) {
    OutputLine result;
    const size_t mark = line.find('%');
    if (mark != std::string_view::npos) {
        result.progress = true;
        size_t first = mark;
        while (first > 0 && isDigit(line[first - 1])) --first;
        if (first < mark) {
            int value = 0;
            for (size_t i = first; i < mark; ++i) value = std::min(value * 10 + (line[i] - '0'), kTooMuch);
            if (value <= 100) result.percent = value;
        }
        // The updater ends its progress text with no line end, so whatever it
        // prints next (its upload failure, say) lands on the same line.
        const std::string_view tail = line.substr(mark + 1);
        if (!line.starts_with("ERROR") && reportsFailure(tail)) {
            result.failure = tail;
            return result;
        }
    }
    if (reportsFailure(line)) result.failure = line;
    return result;
}

bool foundNoDock(std::string_view failure) { return failure.find("Unable to detect") != std::string_view::npos; }

}  // namespace tavrel::firmware
