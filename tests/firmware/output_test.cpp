/*
 * Checks two helpers on single lines of updater output. readOutputLine yields whether a line is
 * progress text, the percentage in it and any failure text. foundNoDock looks for the text saying
 * no hub was detected.
 */
#include <gtest/gtest.h>

#include "firmware/Output.h"

using tavrel::firmware::foundNoDock;
using tavrel::firmware::readOutputLine;

// Across the table, a line counts as progress exactly when it holds a %. The percentage is the
// digit run right before the first %, kept only from 0 to 100, so "12 %" and "a%" give -1 and
// "007%" gives 7. Text glued straight after the % becomes the failure on its own. Otherwise the
// whole line is the failure when it starts with ERROR or contains Failed. ERROR is case-sensitive
// and must come first, so "50% done, ERROR later" has no failure.
TEST(UpdaterOutputLine, PercentagesAndFailures) {
    struct Case {
        std::string line;
        bool progress;
        int percent;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"Updating, please wait   5%", true, 5, ""},
        {"Updating, please wait   100%", true, 100, ""},
        {"Updating, please wait   007%", true, 7, ""},
        {"a%", true, -1, ""},
        {"%", true, -1, ""},
        {"12 % apart", true, -1, ""},
        {"only the first 3% and 4%", true, 3, ""},
        {"Updating 101%", true, -1, ""},
        // Long digit runs neither wrap round nor count as a percentage.
        {"Updating 99999999999999999999999999%", true, -1, ""},
        {"Updating 4294967346%", true, -1, ""},
        {"50% done, ERROR later", true, 50, ""},
        // The failure printed right after the progress text, with no line end between.
        {"Updating, please wait   33%Failed to update the Quorvex hub. Please power cycle the hub and run plovet "
         "again.",
         true, 33, "Failed to update the Quorvex hub. Please power cycle the hub and run plovet again."},
        {"Updating, please wait   33%ERROR: The hub is not in bootloader mode", true, 33,
         "ERROR: The hub is not in bootloader mode"},
        {"Failed at 40%", true, 40, "Failed at 40%"},
        {"ERROR: 50% of the boards", true, 50, "ERROR: 50% of the boards"},
        {"ERROR: Unable to detect a Quorvex hub on port /dev/x", false, -1,
         "ERROR: Unable to detect a Quorvex hub on port /dev/x"},
        {"Upload Failed", false, -1, "Upload Failed"},
        {" ERROR: not at the start", false, -1, ""},
        {"error: lower case", false, -1, ""},
        {"Firmware version: 300", false, -1, ""},
    };
    // SCOPED_TRACE puts the input line into every failed expectation, so a mismatch names its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = readOutputLine(c.line);
        EXPECT_EQ(parsed.progress, c.progress);
        EXPECT_EQ(parsed.percent, c.percent);
        EXPECT_EQ(parsed.failure, c.failure);
    }
}

// The one failure that earns an install a second try, wherever the updater put it.
TEST(UpdaterOutputLine, NoDockFound) {
    // The match is case-sensitive and may sit anywhere in the text, so a bare fragment counts but
    // the lower-case one and an empty string don't.
    EXPECT_TRUE(foundNoDock("ERROR: Unable to detect a Quorvex hub on port /dev/x"));
    EXPECT_TRUE(foundNoDock("Unable to detect"));
    EXPECT_FALSE(foundNoDock("ERROR: The hub is not in bootloader mode"));
    EXPECT_FALSE(foundNoDock("unable to detect"));
    EXPECT_FALSE(foundNoDock(""));
}
