// DockManager: firmware installs and leaving the bootloader, run by the updater once
// the console has let go of the dock's control port.
#include "dock/DockManager.h"

#include "core/Log.h"
#include "core/Text.h"

#include <filesystem>

namespace tavrel {

using nlohmann::json;

namespace {

const char* const kNoUpdater = "plovet was not found; it ships beside Tavrel, or use --plovet";
const char* const kLeftTheTree = "the dock left the USB tree";

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// An unplugged adapter takes its device node with it. Any other trouble with the
// node is the updater's to report.
bool nodeGone(const std::string& path) {
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

// The checks both operations share, in order; file is null when leaving the bootloader.
DockManager::Result DockManager::acceptFirmware(const std::string& dockId, const std::string* file,
                                                firmware::Request& request, std::string& error) {
    const Entry* entry = find(dockId);
    if (entry == nullptr) return Result::NoSuchDock;
    if (firmwareRunning(*entry)) return Result::Busy;
    // A dock in its bootloader has a tty but no open port, and is accepted.
    const std::string tty = controlTty(entry->dock);
    if (tty.empty()) return Result::SerialNotOpen;
    request.toolPath = firmware::findTool(setup.updaterPath);
    if (request.toolPath.empty()) {
        error = kNoUpdater;
        return Result::NotSupported;
    }
    if (file != nullptr && !isRegularFile(*file)) {
        error = "no firmware file at " + *file;
        return Result::NotSupported;
    }
    request.port = tty;
    request.firmwarePath = file != nullptr ? *file : std::string();
    request.exitBootloader = file == nullptr;
    request.bootloader = true;
    request.force = true;
    return Result::Ok;
}

DockManager::Result DockManager::installFirmware(const std::string& dockId, const std::string& version,
                                                 const std::string& file, std::string& error) {
    firmware::Request request;
    const Result accepted = acceptFirmware(dockId, &file, request, error);
    if (accepted != Result::Ok) return accepted;
    Entry& entry = *findEntry(dockId);
    // The last firmware view outlives the session that the hand-over closes.
    entry.lastFirmware = describeCore(entry)["firmware"];
    entry.updateState = "installing";
    entry.updatePercent = 0;
    entry.updateError.clear();
    entry.firmwareUpdate = std::make_unique<firmware::Update>(io);
    launchInstall(dockId, request);
    // The version and the path come from the client: no control bytes in the log.
    log::info("Dock " + text::printable(dockId) + ": installing firmware " +
              (version.empty() ? std::string() : text::printable(version) + " from ") + text::printable(file));
    setup.notify("dock.changed", {{"dock", describe(entry)}});
    return Result::Ok;
}

DockManager::Result DockManager::exitBootloader(const std::string& dockId, std::string& error) {
    firmware::Request request;
    const Result accepted = acceptFirmware(dockId, nullptr, request, error);
    if (accepted != Result::Ok) return accepted;
    Entry& entry = *findEntry(dockId);
    entry.updateState = "installing";
    entry.updatePercent = 0;
    entry.updateError.clear();
    entry.firmwareUpdate = std::make_unique<firmware::Update>(io);
    const std::string id = dockId;
    handOverAndRun(
        entry, request, [](int) {}, [this, id](bool ok, const std::string& message) { finishExit(id, ok, message); });
    log::info("Dock " + text::printable(dockId) + ": telling it to leave the bootloader");
    setup.notify("dock.changed", {{"dock", describe(entry)}});
    return Result::Ok;
}

void DockManager::launchInstall(const std::string& dockId, const firmware::Request& request) {
    Entry* entry = findEntry(dockId);
    if (entry == nullptr || !entry->firmwareUpdate) return;
    const std::string id = dockId;
    auto onProgress = [this, id](int percent) {
        Entry* found = findEntry(id);
        if (found == nullptr) return;
        found->updatePercent = percent;
        setup.notify("dock.changed", {{"dock", describe(*found)}});
    };
    auto onDone = [this, id, request](bool ok, const std::string& message) { finishInstall(id, request, ok, message); };
    handOverAndRun(*entry, request, std::move(onProgress), std::move(onDone));
}

void DockManager::handOverAndRun(Entry& entry, const firmware::Request& request,
                                 firmware::Update::ProgressCallback onProgress, firmware::Update::DoneCallback onDone) {
    // Stop the stream and drop queued commands; the port stays open while the dock's
    // last bytes settle.
    if (entry.session) entry.session->quiesce();
    if (!entry.handOver) entry.handOver = std::make_unique<GuardedTimer>(io);
    const std::string id = entry.dock.id;
    entry.handOver->arm(kHandOverDelay, [this, id, request, onProgress, onDone] {
        Entry* found = findEntry(id);
        if (found == nullptr || !found->firmwareUpdate) return;
        const json before = describeCore(*found);
        closeSerial(*found);
        announceIfChanged(*found, before);
        // Unplugged while the console let go: the updater would only wait for a port
        // that is not coming back.
        if (nodeGone(request.port)) {
            onDone(false, kLeftTheTree);
            return;
        }
        std::string error;
        if (!found->firmwareUpdate->start(request, onProgress, onDone, error)) onDone(false, error);
    });
}

void DockManager::finishInstall(const std::string& dockId, const firmware::Request& request, bool ok,
                                const std::string& message) {
    Entry* entry = findEntry(dockId);
    if (entry == nullptr) return;
    if (!ok && request.bootloader && message.find("Unable to detect") != std::string::npos) {
        // The console did not answer: the dock may sit in its bootloader already.
        log::info("Dock " + text::printable(dockId) +
                  ": no answer from the firmware; trying again in case the dock is already in its "
                  "bootloader");
        firmware::Request again = request;
        again.bootloader = false;
        launchInstall(dockId, again);
        return;
    }
    if (ok) {
        entry->updateState = "idle";
        entry->updateError.clear();
        log::info("Dock " + text::printable(dockId) + ": firmware update finished");
    } else {
        entry->updateState = "failed";
        entry->updateError = message;
        log::warn("Dock " + text::printable(dockId) + ": firmware update failed: " + text::printable(message));
    }
    openSerial(*entry);
    setup.notify("dock.changed", {{"dock", describe(*entry)}});
    rescanAfterFirmware();
}

void DockManager::finishExit(const std::string& dockId, bool ok, const std::string& message) {
    Entry* entry = findEntry(dockId);
    if (entry == nullptr) return;
    entry->updateState = ok ? "idle" : "failed";
    entry->updateError = ok ? std::string() : message;
    if (ok) {
        log::info("Dock " + text::printable(dockId) + ": leaving the bootloader done");
    } else {
        log::warn("Dock " + text::printable(dockId) + ": leaving the bootloader failed: " + text::printable(message));
    }
    openSerial(*entry);
    setup.notify("dock.changed", {{"dock", describe(*entry)}});
    rescanAfterFirmware();
}

// Removal waits while an operation runs; a dock unplugged meanwhile would stay listed
// until some unrelated USB change. The wait lets a dock that restarts at the end
// come back first, as the hotplug monitor waits for quiet.
void DockManager::rescanAfterFirmware() {
    if (!setup.rescan) return;
    rescanTimer.arm(kRescanAfterFirmware, [this] { setup.rescan(); });
}

}  // namespace tavrel
