#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace plovet {

struct hub_record_t {
    std::string port;
    bool bootloader = false;
    uint16_t hardware_id = 0;
    std::string name;  // always empty
    uint16_t firmware_version = 0;
    std::string serial;
    bool selected = false;
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUploadFailed = 1;
constexpr int kExitFailure = 255;

int action_update_manual();
int action_exit_bootloader();
int action_update_auto();

// Asks until a number from 1 to `count` is read; none at end of input.
std::optional<int> prompt_number(const char* question, int count, std::FILE* in);

constexpr int64_t kExitBootPauseMs = 1000;

}  // namespace plovet
