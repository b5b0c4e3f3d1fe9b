// DockManager: firmware installs and leaving the bootloader, run by the updater once
// the console has let go of the dock's control port.
#include "dock/DockManager.h"

#include "firmware/Output.h"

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
    const AttachedDock* dock = find(dockId);
    if (dock == nullptr) return Result::NoSuchDock;
    if (dock->firmwareRunning()) return Result::Busy;
    // A dock in its bootloader has a tty but no open port, and is accepted. A tty
    // without its device node (the adapter on its way out, or a node not made yet)
    // leaves the updater nothing to open.
    const std::string tty = dock->controlTty();
    if (tty.empty() || nodeGone(tty)) return Result::SerialNotOpen;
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
    AttachedDock& dock = *findDock(dockId);
    // The last firmware view outlives the session that the hand-over closes.
    dock.keepFirmwareView();
    dock.beginFirmware();
    launchInstall(dockId, request);
    // The version and the path come from the client: no control bytes in the log.
    log::info("Dock " + text::printable(dockId) + ": installing firmware " +
              (version.empty() ? std::string() : text::printable(version) + " from ") + text::printable(file));
    setup.notify("dock.changed", {{"dock", dock.describe()}});
    return Result::Ok;
}

DockManager::Result DockManager::exitBootloader(const std::string& dockId, std::string& error) {
    firmware::Request request;
    const Result accepted = acceptFirmware(dockId, nullptr, request, error);
    if (accepted != Result::Ok) return accepted;
    AttachedDock& dock = *findDock(dockId);
    dock.beginFirmware();
    const std::string id = dockId;
    handOverAndRun(
        dock, request, [](int) {},
        [this, id](bool ok, const std::string& message) {
            finishFirmware(id, ok, message, "leaving the bootloader done", "leaving the bootloader failed: ");
        });
    log::info("Dock " + text::printable(dockId) + ": telling it to leave the bootloader");
    setup.notify("dock.changed", {{"dock", dock.describe()}});
    return Result::Ok;
}

void DockManager::launchInstall(const std::string& dockId, const firmware::Request& request) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr || !dock->hasUpdater()) return;
    const std::string id = dockId;
    auto onProgress = [this, id](int percent) {
        AttachedDock* found = findDock(id);
        if (found == nullptr) return;
        found->setFirmwarePercent(percent);
        setup.notify("dock.changed", {{"dock", found->describe()}});
    };
    auto onDone = [this, id, request](bool ok, const std::string& message) { finishInstall(id, request, ok, message); };
    handOverAndRun(*dock, request, std::move(onProgress), std::move(onDone));
}

void DockManager::handOverAndRun(AttachedDock& dock, const firmware::Request& request,
                                 firmware::Update::ProgressCallback onProgress, firmware::Update::DoneCallback onDone) {
    const std::string id = dock.id();
    dock.handOver(kHandOverDelay, [this, id, request, onProgress, onDone] {
        AttachedDock* found = findDock(id);
        if (found == nullptr || !found->hasUpdater()) return;
        const json before = found->describeCore();
        found->closePort();
        announceIfChanged(*found, before);
        // Unplugged while the console let go: the updater would only wait for a port
        // that is not coming back.
        if (nodeGone(request.port)) {
            onDone(false, kLeftTheTree);
            return;
        }
        std::string error;
        if (!found->startUpdater(request, onProgress, onDone, error)) onDone(false, error);
    });
}

void DockManager::finishInstall(const std::string& dockId, const firmware::Request& request, bool ok,
                                const std::string& message) {
    if (findDock(dockId) == nullptr) return;
    if (!ok && request.bootloader && firmware::foundNoDock(message)) {
        // The console did not answer: the dock may sit in its bootloader already.
        log::info("Dock " + text::printable(dockId) +
                  ": no answer from the firmware; trying again in case the dock is already in its "
                  "bootloader");
        firmware::Request again = request;
        again.bootloader = false;
        launchInstall(dockId, again);
        return;
    }
    finishFirmware(dockId, ok, message, "firmware update finished", "firmware update failed: ");
}

void DockManager::finishFirmware(const std::string& dockId, bool ok, const std::string& message, const char* done,
                                 const char* failed) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr) return;
    dock->endFirmware(ok, message);
    if (ok) {
        log::info("Dock " + text::printable(dockId) + ": " + done);
    } else {
        log::warn("Dock " + text::printable(dockId) + ": " + failed + text::printable(message));
    }
    openSerial(*dock);
    setup.notify("dock.changed", {{"dock", dock->describe()}});
    rescanAfterFirmware();
}

void DockManager::warnFirmwareCutShort() const {
    for (const auto& [id, dock] : docks)
        if (dock.firmwareRunning())
            log::warn("Dock " + text::printable(id) +
                      ": firmware update cut short by the service stopping; the dock may be left in its bootloader");
}

// Removal waits while an operation runs; a dock unplugged meanwhile would stay listed
// until some unrelated USB change. The wait lets a dock that restarts at the end
// come back first, as the hotplug monitor waits for quiet.
void DockManager::rescanAfterFirmware() {
    if (!setup.rescan) return;
    rescanTimer.arm(kRescanAfterFirmware, [this] { setup.rescan(); });
}

}  // namespace tavrel
