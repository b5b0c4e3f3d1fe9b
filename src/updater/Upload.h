#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Firmware.h"

namespace plovet {

struct device_t;

struct block_job_t {
    int board = 0;
    std::vector<hex_line_t> records;
    bool ok = false;
};

std::vector<block_job_t> device_build_firmware_blocks(const device_t& device, const cfw_t& file);
// The standard library's unseeded rand() decides the order, so every run is the same.
void shuffle_blocks(std::vector<block_job_t>& jobs);
// Writes every block; false after printing the failure (the program then exits with 1),
// also when no board of the dock has a block to write.
bool device_do_firmware_update(device_t& device, const cfw_t& file);

// The progress text printed before a job (empty when nothing is due); `last` is the
// last printed percentage, starting at -1.
std::string upload_progress_text(int done, int jobs, int failed, int spinner, int& last, const std::string& rate);
std::string upload_final_progress_text(int done, int jobs, int failed, int spinner);

constexpr int kMaxAttempts = 60;
constexpr int kMaxSends = 50;
// Restarts of a job caused by slow records; past this the attempt counts as failed.
constexpr int kMaxRestarts = 10;
constexpr int64_t kRecordTimeoutMs = 500;
constexpr int64_t kCrcTimeoutMs = 3000;
constexpr int64_t kFinishTimeoutMs = 3000;
constexpr int64_t kSendFailPauseMs = 1500;
constexpr int64_t kRestartPauseMs = 1000;
constexpr int64_t kReconnectPauseMs = 500;
constexpr int64_t kAttemptPauseMs = 1000;
constexpr int64_t kFinishFirstPauseMs = 4000;
constexpr int64_t kFinishSecondPauseMs = 2000;

}  // namespace plovet
