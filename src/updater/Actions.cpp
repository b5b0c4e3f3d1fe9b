/*
 * Carries out the updater's commands: updating the dock on one named port, updating the docks
 * found on every serial port, and sending a dock's boards back to their firmware. It also provides
 * a console prompt for picking numbered items. The two update actions follow the same path. They
 * open a device with device_create_from_port and make sure it sits in its bootloader. They then
 * check the loaded firmware against its boards with cfw_check_device_status and hand both to
 * device_do_firmware_update. Settings come from the shared options object, and each action returns
 * one of the exit statuses declared beside it.
 */
#include "Actions.h"

#include <algorithm>

#include "Clock.h"
#include "Device.h"
#include "Firmware.h"
#include "Http.h"
#include "Options.h"
#include "Upload.h"

namespace plovet {

// A count below 1 leaves nothing to choose, so it returns at once without printing the question;
// fscanf skips leading whitespace, so blank lines before the number are accepted.
std::optional<int> prompt_number(const char* question, int count, std::FILE* in) {
    if (count < 1) return std::nullopt;
    for (;;) {
        std::printf("%s", question);
        std::fflush(stdout);
        int value = 0;
        const int read = std::fscanf(in, "%d", &value);
        // EOF from fscanf means input ended or failed before any conversion; either ends the
        // prompt with no choice.
        if (read == EOF) return std::nullopt;
        if (read == 0) {
            // Not a number: drop the rest of the line and ask again.
            int c;
            while ((c = std::fgetc(in)) != EOF && c != '\n') {}
            if (c == EOF) return std::nullopt;
            continue;
        }
        // A number outside 1..count is asked for again; with count 3, typing 7 reprints the
        // question, while "0 2" on one line rejects 0 and then reads 2 from the same line.
        if (value >= 1 && value <= count) return value;
    }
}

namespace {

// Tells every board to restart into its firmware, as "--exit-bootloader" does.
void leave_bootloader(device_t& device) {
    std::printf("Please wait while device restarts\r\n");
    std::fflush(stdout);
    // Boards 4 down to 1 are addressed whatever the model's board count. Each gets five restart
    // commands with wait false, so nothing waits for an answer and a port that has gone away makes
    // each call return at once.
    for (int board = 4; board >= 1; --board) {
        std::printf("Board %d\r\n", board);
        std::fflush(stdout);
        for (int i = 0; i < 5; ++i) {
            device_send_command(device, board, "!REBOOT_NORMAL", false, 1000, true);
            // The pause shrinks under the test time scale but never reaches zero.
            wait_ms(scaled_ms(kExitBootPauseMs));
        }
    }
}

}  // namespace

// Refuses an invalid or empty file, a dock not in its bootloader, a file lacking a part for one of
// its boards, and, unless options.force is set, a file that is not newer.
int action_update_manual() {
    std::printf("Firmware path: %s\nSerial port: %s\n%s%s", options.firmware_path.c_str(), options.port.c_str(),
                options.bootloader ? "Bootloader automatic: yes\n" : "", options.force ? "Force: yes\n" : "");
    cfw_t file;
    // A file that writes no byte into a board's flash (no part at all, or only records
    // outside it) cannot update any dock: refuse it before the dock is touched.
    if (!cfw_load_file(options.firmware_path, file) || !cfw_writes_flash(file)) {
        std::fprintf(stderr, "ERROR: Invalid firmware file\n");
        return kExitFailure;
    }
    std::printf("Firmware version: %d\n", file.version);
    std::fflush(stdout);

    auto device = device_create_from_port(options.port);
    if (!device) return kExitFailure;
    // switched records that this run put the dock into its bootloader, so a refusal below can send
    // it back; a dock found already in its bootloader is left as found.
    bool switched = false;
    // The tool switches modes itself only when options.bootloader is set; otherwise the dock must
    // already be in its bootloader.
    if (!device_is_bootloader_ready(*device) && options.bootloader) {
        device_switch_to_bootloader(*device);
        switched = device->bootloader;
    }
    if (!device_is_bootloader_ready(*device)) {
        std::fprintf(stderr, "ERROR: The hub is not in bootloader mode\n");
        device_free(device);
        return kExitFailure;
    }
    // Status 0 means some board has no matching part; 1 means no board runs firmware older than
    // the file's version (or no boards are known); 2 means at least one does. Status 2 always
    // proceeds.
    const int status = cfw_check_device_status(file, *device);
    if (status == 0 || (status == 1 && !options.force)) {
        if (status == 0) {
            std::fprintf(stderr, "ERROR: The file does not contain the correct firmware for this hub\n");
        } else {
            std::fprintf(stderr,
                         "ERROR: The firmware file supplied is not a newer version than currently on the device. "
                         "Use the --force switch if you wish to use this firmware anyway.\n");
        }
        // We put the dock in its bootloader; nothing will be written, so give it its console back.
        if (switched) leave_bootloader(*device);
        device_free(device);
        return kExitFailure;
    }
    std::printf("Found device: %s\n", device->model ? device->model->name.c_str() : "");
    std::fflush(stdout);
    const bool ok = device_do_firmware_update(*device, file);
    device_free(device);
    // A failed upload gets its own exit status, distinct from the refusals before anything is
    // written.
    return ok ? kExitOk : kExitUploadFailed;
}

// Success means only that the port opened and a dock was detected; the restart commands themselves
// are not checked.
int action_exit_bootloader() {
    auto device = device_create_from_port(options.port);
    if (!device) return kExitFailure;
    leave_bootloader(*device);
    device_free(device);
    return kExitOk;
}

int action_update_auto() {
    std::printf("Searching for attached hubs, please wait...\n");
    std::fflush(stdout);

    std::vector<hub_record_t> hubs;
    // Each port gets a full detection, and a port without a dock prints its own error and is
    // skipped. Only a summary is kept and the device is closed at once, so each dock is opened
    // again for its update.
    for (const std::string& path : serial_find_ports()) {
        auto device = device_create_from_port(path);
        if (!device) continue;
        hub_record_t hub;
        hub.port = path;
        hub.bootloader = device->bootloader;
        hub.hardware_id = device->hardware_id;
        hub.name = device->name;
        hub.firmware_version = device->firmware_version;
        hub.serial = device->serial;
        hubs.push_back(std::move(hub));
        device_free(device);
    }
    if (hubs.empty()) {
        std::fprintf(stderr, "ERROR: Unable to find any Quorvex hubs.\n");
        return kExitFailure;
    }

    if (options.prompt) {
        std::printf("\nPlease choose which device to update\n");
        for (size_t i = 0; i < hubs.size(); ++i)
            std::printf("  %d) %s (s/n %s) on port %s\n", static_cast<int>(i + 1), hubs[i].name.c_str(),
                        hubs[i].serial.c_str(), hubs[i].port.c_str());
        // Numbers shown are 1-based, so the answer is mapped back by subtracting 1 below.
        const auto choice = prompt_number("Device: ", static_cast<int>(hubs.size()), stdin);
        if (!choice) {
            // The question has no line end of its own.
            std::printf("\n");
            std::fprintf(stderr, "ERROR: No device chosen\n");
            return kExitFailure;
        }
        hubs[static_cast<size_t>(*choice - 1)].selected = true;
    } else {
        // Without the prompt, every dock found is updated.
        for (auto& hub : hubs) hub.selected = true;
    }

    // A missing server or a failed request leaves that list empty; this is reported but not fatal
    // here, and an empty manifest fails later as invalid firmware.
    const auto server = http_server_from_env();
    std::vector<manifest_entry_t> manifest;
    std::vector<stable_entry_t> stable;
    std::string body;
    if (server && http_get(*server, "/firmware/manifest", body, kListBufferSize, scaled_ms(kListDeadlineMs))) {
        manifest = manifest_parse(body);
    } else {
        std::fprintf(stderr, "Unable to download firmware list\n");
    }
    if (server && http_get(*server, "/firmware/stable", body, kListBufferSize, scaled_ms(kListDeadlineMs))) {
        stable = stable_parse(body);
    } else {
        std::fprintf(stderr, "Unable to download firmware stable list\n");
    }

    const manifest_entry_t* chosen = nullptr;
    if (options.prompt) {
        // At most the first five manifest entries are offered. With an empty manifest no question
        // is asked and chosen stays null.
        const int listed = static_cast<int>(std::min<size_t>(manifest.size(), 5));
        std::printf("\nPlease choose which firmware to use\n");
        for (int i = 0; i < listed; ++i)
            std::printf("  %d) v%d.%02d (%s)\n", i + 1, manifest[i].version / 100, manifest[i].version % 100,
                        manifest[i].text.c_str());
        if (listed > 0) {
            const auto choice = prompt_number("Firmware: ", listed, stdin);
            if (!choice) {
                // The question has no line end of its own.
                std::printf("\n");
                std::fprintf(stderr, "ERROR: No firmware chosen\n");
                return kExitFailure;
            }
            chosen = &manifest[static_cast<size_t>(*choice - 1)];
        }
    } else if (!manifest.empty()) {
        // With no stable list, the manifest's first entry is used. Otherwise the stable entry for
        // the hardware id of the first dock found picks the version for every selected dock. The
        // first manifest entry is the fallback when that id is unlisted or its version is 0.
        if (stable.empty()) {
            chosen = &manifest.front();
        } else {
            const stable_entry_t* listed = nullptr;
            for (const auto& s : stable)
                if (s.hardware_id == hubs.front().hardware_id) {
                    listed = &s;
                    break;
                }
            if (!listed || listed->version == 0) {
                chosen = &manifest.front();
            } else {
                // When the stable version is not in the manifest, chosen stays null and the run
                // ends as invalid firmware.
                for (const auto& m : manifest)
                    if (m.version == listed->version) {
                        chosen = &m;
                        break;
                    }
            }
        }
    }

    cfw_t file;
    // chosen can only be set when the manifest was downloaded, which needs a server.
    if (chosen && server) cfw_load_http(*server, *chosen, file);
    // A file that writes nothing into a board's flash cannot update any board.
    if (!chosen || !file.valid || !cfw_writes_flash(file)) {
        std::fprintf(stderr, "ERROR: Invalid firmware\n");
        return kExitFailure;
    }

    // Every selected dock is tried; any one left without the firmware fails the run.
    bool missed = false;
    for (const hub_record_t& hub : hubs) {
        if (!hub.selected) continue;
        std::printf("\nUpdating device %s (%04x) with v%d.%02d\n", hub.port.c_str(), hub.hardware_id,
                    chosen->version / 100, chosen->version % 100);
        std::fflush(stdout);
        auto device = device_create_from_port(hub.port);
        if (!device) {
            std::printf("Unable to open hub on port %s\n", hub.port.c_str());
            std::fflush(stdout);
            missed = true;
            continue;
        }
        bool switched = false;
        // Unlike the manual update, each dock is switched into its bootloader without needing
        // options.bootloader.
        if (!device->bootloader) {
            device_switch_to_bootloader(*device);
            switched = device->bootloader;
        }
        if (!device_is_bootloader_ready(*device)) {
            std::printf("Unable to open hub in bootloader mode on port %s\n", hub.port.c_str());
            std::fflush(stdout);
            missed = true;
            device_free(device);
            continue;
        }
        // The file must hold a part for every board of this hub.
        if (cfw_check_device_status(file, *device) == 0) {
            std::fprintf(stderr, "ERROR: Invalid firmware\n");
            missed = true;
            if (switched) leave_bootloader(*device);
            device_free(device);
            continue;
        }
        const bool ok = device_do_firmware_update(*device, file);
        device_free(device);
        // An upload failure ends the whole run at once, leaving later docks untouched.
        if (!ok) return kExitUploadFailed;
    }
    // Docks that could not be opened, switched or matched make the run fail even when others were
    // updated.
    return missed ? kExitFailure : kExitOk;
}

}  // namespace plovet
