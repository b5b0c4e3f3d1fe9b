#pragma once

#include <string_view>

namespace tavrel::firmware {

// What one line of the updater's merged output means to us. Lines end at "\r"
// or "\n"; the caller splits them. No state, no log, no exceptions.
struct OutputLine {
    // The line holds a "%": it is progress, never logged as text.
    bool progress = false;
    // The decimal digits right before the first "%", 0 to 100; -1 when there
    // are none or they say more than 100.
    int percent = -1;
    // The failure the line reports, empty when none: a line beginning "ERROR",
    // or the text glued after the percentage when that reports one, or a line
    // holding "Failed".
    std::string_view failure;
};

OutputLine readOutputLine(std::string_view line);

// True when a run's failure message says the updater found no dock on the port
// (its "Unable to detect" line): a dock already in its bootloader does not answer
// the switch, so one more try without "--bootloader" may find it.
bool foundNoDock(std::string_view failure);

}  // namespace tavrel::firmware
