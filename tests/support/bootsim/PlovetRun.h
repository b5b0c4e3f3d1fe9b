#pragma once

// Helpers for the updater's end-to-end tests: its environment (fast or real
// timings), its progress texts as the service reads them, and a firmware fixture
// laid out for a simulated dock. Header only; the test executable defines
// PLOVET_BINARY.

#include "support/bootsim/FirmwareFiles.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace tavtest {

// The test-only time scale of the updater; "" keeps the real timings.
inline constexpr const char* kFastScale = "0.05";

inline std::map<std::string, std::optional<std::string>> plovetEnv(bool fast, const std::string& serialDir = {},
                                                                   const std::string& server = {}) {
    std::map<std::string, std::optional<std::string>> env;
    env["PLOVET_TEST_TIME_SCALE"] = fast ? std::optional<std::string>(kFastScale) : std::nullopt;
    env["PLOVET_SERIAL_DIR"] = serialDir.empty() ? std::optional<std::string>("/nonexistent-plovet-dev")
                                                 : std::optional<std::string>(serialDir);
    env["PLOVET_FIRMWARE_SERVER"] = server.empty() ? std::nullopt : std::optional<std::string>(server);
    return env;
}

// "--no-status": the exact percentage whenever the rounded one changed, then the final 100%.
inline std::string noStatusProgress(int jobs) {
    std::string text;
    int last = -1;
    for (int done = 0; done < jobs; ++done) {
        int rounded = static_cast<int>(done * 100.0 / jobs + 2.5) / 5 * 5;
        int exact = static_cast<int>(done * 100.0 / jobs);
        if (rounded != last) {
            text += "\rUpdating, please wait   " + std::to_string(exact) + "%";
            last = exact;
        }
    }
    return text + "\rUpdating, please wait   100%";
}

// "--basic-status": the rounded percentage (multiples of 5) whenever it changed, then 100%.
inline std::string basicProgress(int jobs) {
    std::string text;
    int last = -1;
    for (int done = 0; done < jobs; ++done) {
        int rounded = static_cast<int>(done * 100.0 / jobs + 2.5) / 5 * 5;
        if (rounded != last) {
            text += "\rUpdating, please wait   " + std::to_string(rounded) + "%";
            last = rounded;
        }
    }
    return text + "\rUpdating, please wait   100%";
}

// Neither progress option, no failed attempt: failures/done/jobs and the spinner before every job.
inline std::string detailedProgress(int jobs) {
    std::string text;
    const char* spinner = "|/-\\";
    char line[96];
    for (int done = 0; done <= jobs; ++done) {
        std::snprintf(line, sizeof line, "\rUpdating, please wait   %04d/%04d/%04d  %c", 0, done, jobs,
                      spinner[done % 4]);
        text += line;
    }
    return text;
}

// A firmware file of one part per device type, each a few blocks long with a partly
// filled last block, written to dir/name.
struct FirmwareFixture {
    std::string path;
    int version = 0;
    std::vector<FirmwarePart> parts;
    std::string text;

    const FirmwarePart& part(uint16_t deviceType) const {
        for (const auto& p : parts)
            if (p.deviceType == deviceType) return p;
        throw std::runtime_error("no part");
    }
    FirmwareImage image(uint16_t deviceType) const { return expectedImage(part(deviceType)); }
    // Jobs of an upload to the boards of a simulated dock.
    int jobs(const BootSim::Config& config) const {
        int n = 0;
        for (const auto& b : config.boards) n += static_cast<int>(image(b.deviceType).blocks());
        return n;
    }
};

inline FirmwareFixture makeFirmware(const TempDir& dir, const std::string& name, int version,
                                    const std::vector<uint16_t>& deviceTypes, int blocks = 3, uint32_t seed = 1) {
    FirmwareFixture fw;
    fw.path = (dir / name).string();
    fw.version = version;
    for (uint16_t type : deviceTypes) {
        size_t size = blockSizeFor(type) * static_cast<size_t>(blocks) - 40;
        fw.parts.push_back(FirmwarePart{type, 0x4000, patternBytes(size, seed * 131 + type + version)});
    }
    fw.text = firmwareText(version, fw.parts);
    writeFile(fw.path, fw.text);
    return fw;
}

// Every board of the dock holds its part's image, and nothing past it was written.
inline ::testing::AssertionResult flashHoldsFirmware(const BootSim& sim, const BootSim::Config& config,
                                                     const FirmwareFixture& fw) {
    for (const auto& b : config.boards) {
        auto image = fw.image(b.deviceType);
        if (sim.flash(b.number, image.begin, image.bytes.size()) != image.bytes)
            return ::testing::AssertionFailure() << "board " << b.number << " differs from the image";
        if (sim.flash(b.number, image.end(), 256) != std::vector<uint8_t>(256, 0xFF))
            return ::testing::AssertionFailure() << "board " << b.number << " was written past the image";
        if (sim.flash(b.number, 0, 0x4000) != std::vector<uint8_t>(0x4000, 0xFF))
            return ::testing::AssertionFailure() << "board " << b.number << " was written below 0x4000";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavtest
