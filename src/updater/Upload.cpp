/*
 * Writes firmware to every board of a dock. The file's blocks become one job per block and board,
 * shuffled into a fixed order. Each job's records are sent and then checked by a CRC query against
 * the file's own CRC. A job is retried up to kMaxAttempts times, but failures across all jobs
 * share one budget of job_count, and a lost port ends the upload at once. After every job passes,
 * each board gets the finish command with the file's version four times. Progress text follows the
 * status flags in the global options.
 */
#include "Upload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Clock.h"
#include "Device.h"
#include "Options.h"

namespace plovet {

std::vector<block_job_t> device_build_firmware_blocks(const device_t& device, const cfw_t& file) {
    std::vector<block_job_t> jobs;
    // Boards are numbered from device_board_total down to 1; index 0 is never used, and numbers at
    // or past kMaxBoards are skipped.
    for (int b = device_board_total(device); b >= 1; --b) {
        if (b >= kMaxBoards) continue;
        const fw_part_t* part = cfw_get_for_device_type(file, device.boards[b].device_type);
        // A board without a part gets no jobs; callers refuse such a file first.
        if (!part) continue;
        for (const auto& block : part->blocks) jobs.push_back(block_job_t{b, block, false});
    }
    shuffle_blocks(jobs);
    return jobs;
}

void shuffle_blocks(std::vector<block_job_t>& jobs) {
    const size_t n = jobs.size();
    if (n < 2) return;
    // Fisher–Yates from the back: with rand() below 2^31, (j*r)>>31 lies in 0..j-1; for j = 4 and
    // r = 2^30 it picks 2.
    for (size_t j = n; j >= 2; --j) {
        const int64_t r = std::rand();
        const size_t k = static_cast<size_t>((static_cast<int64_t>(j) * r) >> 31);
        std::swap(jobs[j - 1], jobs[k]);
    }
}

std::string upload_progress_text(int done, int jobs, int failed, int spinner, int& last, const std::string& rate) {
    int rounded = 0, exact = 0;
    if (jobs > 0) {
        // Rounds to the nearest multiple of 5: 7 of 20 gives 35 + 2.5 = 37.5, truncated to 37,
        // minus 2 gives 35; 3 of 40 gives 7.5 + 2.5 = 10 exactly.
        rounded = static_cast<int>(done * 100.0 / jobs + 2.5);
        rounded -= rounded % 5;
        exact = static_cast<int>(done * 100.0 / jobs);
    }
    rounded = std::clamp(rounded, 0, 100);
    exact = std::clamp(exact, 0, 100);
    char text[160];
    if (options.basic_status) {
        // Printed only when the rounded figure changes.
        if (rounded == last) return {};
        last = rounded;
        std::snprintf(text, sizeof text, "\rUpdating, please wait   %d%%", rounded);
        return text;
    }
    if (options.no_status) {
        // Each whole percentage once: a long upload would otherwise show most of them twice.
        if (exact == last) return {};
        last = exact;
        std::snprintf(text, sizeof text, "\rUpdating, please wait   %d%%", exact);
        return text;
    }
    static const char spinners[] = "|/-\\";
    // The full status ignores last and prints failed/done/total for every job, for example
    // "0002/0014/0030  |".
    std::snprintf(text, sizeof text, "\rUpdating, please wait   %04d/%04d/%04d  %c%s", failed, done, jobs,
                  spinners[spinner & 3], rate.c_str());
    return text;
}

std::string upload_final_progress_text(int done, int jobs, int failed, int spinner) {
    if (options.no_status || options.basic_status) return "\rUpdating, please wait   100%";
    static const char spinners[] = "|/-\\";
    char text[96];
    std::snprintf(text, sizeof text, "\rUpdating, please wait   %04d/%04d/%04d  %c", failed, done, jobs,
                  spinners[spinner & 3]);
    return text;
}

namespace {

void upload_failed() {
    // Whoever reads lines must see the failure, not glue it to the progress text.
    std::printf("\nFailed to update the Quorvex hub. Please power cycle the hub and run plovet again.\r\n");
    std::fflush(stdout);
}

bool wait_for_port(device_t& device) { return serial_wait_available(*device.port, scaled_ms(kPortReturnMs)); }

// PortLost: the port stayed away through a whole bounded wait; nothing more can be sent.
enum class Attempt { Ok, Failed, PortLost };

// Sends a job's records and checks its CRC once.
Attempt attempt_job(device_t& device, const cfw_t& file, const block_job_t& job) {
    // restarts counts whole-job resends within this attempt; reconnects and slow records both add
    // to it.
    int restarts = 0;
restart:
    // Every pass through restart sends the job's records again from the first one.
    for (const hex_line_t& record : job.records) {
        if (!serial_available(*device.port)) {
            std::printf("\r\nSerial port is unavailable, please wait while we try to reconnect.\r\n");
            std::fflush(stdout);
            if (!wait_for_port(device)) return Attempt::PortLost;
            std::printf("Restarting upload for board\r\n");
            std::fflush(stdout);
            for (int i = 0; i < 4; ++i) device_stop_pings(device);
            wait_ms(scaled_ms(kReconnectPauseMs));
            if (++restarts > kMaxRestarts) return Attempt::Failed;
            goto restart;
        }
        int sent_on = 0;
        for (int send = 1; send <= kMaxSends; ++send) {
            if (device_send_command(device, job.board, record.text, true, kRecordTimeoutMs, false)) {
                sent_on = send;
                break;
            }
            // A port that stays away through a whole bounded wait ends the upload.
            if (!wait_for_port(device)) return Attempt::PortLost;
            std::printf("Error sending command\r\n");
            std::fflush(stdout);
            wait_ms(scaled_ms(kSendFailPauseMs));
        }
        // sent_on is the try on which the record got through. On 1 the upload goes straight on, on
        // 2 to 5 the whole job is resent, and a later success or none fails the attempt.
        if (sent_on == 1) {
            wait_ms(1);
            continue;
        }
        if (sent_on >= 2 && sent_on <= 5) {
            std::printf("Restarting upload for board\r\n");
            std::fflush(stdout);
            device_stop_pings(device);
            wait_ms(scaled_ms(kRestartPauseMs));
            if (++restarts > kMaxRestarts) return Attempt::Failed;
            goto restart;
        }
        return Attempt::Failed;
    }
    // An empty job never reaches the CRC check.
    if (job.records.empty()) return Attempt::Failed;
    const fw_part_t* part = cfw_get_for_device_type(file, device.boards[job.board].device_type);
    if (!part) return Attempt::Failed;
    // The CRC covers the block starting at its first record's address; the file's expected value
    // is looked up by offset from kFlashStart.
    const uint32_t address = job.records.front().address;
    const uint16_t expected = cfw_get_crc_for_firmware(*part, address - kFlashStart);
    char command[32];
    std::snprintf(command, sizeof command, "!PART_CRC=%06x", address);
    if (!device_send_command(device, job.board, command, true, kCrcTimeoutMs, true))
        return wait_for_port(device) ? Attempt::Failed : Attempt::PortLost;
    // Compares last_mem_crc, as it stands after the query, with the file's value.
    return last_mem_crc == expected ? Attempt::Ok : Attempt::Failed;
}

}  // namespace

bool device_do_firmware_update(device_t& device, const cfw_t& file) {
    std::vector<block_job_t> jobs = device_build_firmware_blocks(device, file);
    // No block for any board of this dock: nothing would be written, and the finish
    // commands would only tell the boards they hold a version they never got.
    if (jobs.empty()) {
        upload_failed();
        return false;
    }
    device_stop_pings(device);

    const int job_count = static_cast<int>(jobs.size());
    int done = 0, failed = 0, last = -1, spinner = 0;
    // The character counts feed only the optional rate text.
    size_t total_chars = 0, sent_chars = 0;
    for (const auto& job : jobs)
        for (const auto& r : job.records) total_chars += r.text.size();
    const int64_t start = get_absolute_time();

    for (block_job_t& job : jobs) {
        std::string rate;
        const int64_t elapsed = get_absolute_time() - start;
        if (options.tx_rate && elapsed > 0) {
            char text[96];
            // sent_chars counts only the records of jobs that passed, so failed attempts do not
            // raise the rate.
            std::snprintf(text, sizeof text, "  %.2fKb/s %d of %d", static_cast<double>(sent_chars) / elapsed,
                          static_cast<int>(sent_chars), static_cast<int>(total_chars));
            rate = text;
        }
        const std::string progress = upload_progress_text(done, job_count, failed, spinner, last, rate);
        std::fputs(progress.c_str(), stdout);
        std::fflush(stdout);

        // attempt counts tries of this job, while failed counts failed tries of every job. With 12
        // jobs, the twelfth failure anywhere ends the upload, even if each job failed only once.
        for (int attempt = 1;; ++attempt) {
            const Attempt result = attempt_job(device, file, job);
            if (result == Attempt::Ok) {
                job.ok = true;
                done++;
                for (const auto& r : job.records) sent_chars += r.text.size();
                break;
            }
            failed++;
            if (result == Attempt::PortLost || failed >= job_count || attempt >= kMaxAttempts) {
                upload_failed();
                return false;
            }
            wait_ms(scaled_ms(kAttemptPauseMs));
        }
        // The spinner advances once per passed job.
        spinner = (spinner + 1) % 4;
    }
    std::fputs(upload_final_progress_text(done, job_count, failed, spinner).c_str(), stdout);
    std::fflush(stdout);

    char finish[32];
    std::snprintf(finish, sizeof finish, "!FINISH %04d", file.version);
    // Each board receives the finish command four times, twice per round, and the replies are not
    // checked; with 3 boards the pauses add 2 × 3 × (4000 + 2000) = 36000 ms before scaling.
    for (int round = 0; round < 2; ++round) {
        for (int b = device_board_total(device); b >= 1; --b) {
            device_send_command(device, b, finish, false, kFinishTimeoutMs, true);
            wait_ms(scaled_ms(kFinishFirstPauseMs));
            device_send_command(device, b, finish, false, kFinishTimeoutMs, true);
            wait_ms(scaled_ms(kFinishSecondPauseMs));
        }
    }
    std::printf("Device updated successfully.\n");
    std::fflush(stdout);
    return true;
}

}  // namespace plovet
