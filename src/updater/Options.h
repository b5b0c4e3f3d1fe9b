#pragma once

#include <string>

namespace plovet {

constexpr const char* kVersionText = "3.00";

enum Action { kActionNone = 0, kActionAuto = 1, kActionManual = 2, kActionExitBootloader = 3 };

struct options_t {
    int action = kActionNone;
    std::string firmware_path;
    std::string port;
    bool prompt = false;
    bool force = false;
    bool bootloader = false;
    bool no_status = false;
    bool basic_status = false;
    bool tx_rate = false;
};

extern options_t options;

void print_usage();
// Reads the command line into `options`; false when the program should end (status 255).
bool options_load(int argc, const char* const* argv);

}  // namespace plovet
