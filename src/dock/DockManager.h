#pragma once

#include "devices/DeviceProber.h"
#include "dock/AttachedDock.h"
#include "dock/DockSession.h"
#include "dock/GuardedTimer.h"
#include "firmware/Update.h"
#include "core/Notify.h"
#include "store/Store.h"
#include "usb/Model.h"

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel {

// The registry of the docks the service knows, keyed by dock id, each an
// AttachedDock that owns its control port, console session and firmware operation.
// It merges every USB scan, hands the docks the callbacks of their ports and
// operations (which find the dock again by id), and turns what the docks report
// into notifications once a second. Runs on the loop only.
//
// The work is split by concern: DockManager.cpp (construction, merge of scans),
// DockManagerPorts.cpp (opening and retrying control ports, the tick),
// DockManagerRequests.cpp (lookups and what requests ask of a dock),
// DockManagerFirmware.cpp (firmware installs and leaving the bootloader),
// DockManagerConsole.cpp (console writes and settings changes),
// DockManagerDevices.cpp (the phones and tablets on the docks' hubs).
class DockManager {
public:
    // Backlogged: the dock is still taking earlier console input (see kConsoleBacklog).
    enum class Result : std::int32_t {
        Ok = 0,
        NoSuchDock = 1,
        SerialNotOpen = 2,
        NotSupported = 3,
        Busy = 4,
        Backlogged = 5
    };

    // What the registry works with, given once at construction.
    struct Setup {
        NotifyCallback notify;                    // where notifications go; never empty
        store::Store* store = nullptr;            // the history, not owned; used once historyOpened()
        std::string updaterPath;                  // the firmware updater; empty to look for it
        DockSession::Timings sessionTimings;      // for every session made here (tests shorten them)
        devices::DeviceProber::Options prober{};  // for the device prober (tests give their own probes)
        std::function<void()> rescan{};           // asks for a scan of the USB tree; may be empty
    };

    // How long a failed control port rests before it is tried again.
    static constexpr std::chrono::seconds kRetryDelay{3};
    static constexpr std::chrono::seconds kTickInterval{1};
    // The quiet console's last bytes settle this long before the port goes to the updater.
    static constexpr std::chrono::milliseconds kHandOverDelay{700};
    // After a firmware operation ends, the tree is scanned again this much later.
    static constexpr std::chrono::milliseconds kRescanAfterFirmware{300};
    // Console input waiting for one dock beyond which a client write is refused: about
    // six seconds of a 115200-baud line. A write always finds room when nothing waits.
    static constexpr std::size_t kConsoleBacklog = 64 * 1024;

    DockManager(asio::io_context& io, Setup setup);
    ~DockManager();
    DockManager(const DockManager&) = delete;
    DockManager& operator=(const DockManager&) = delete;

    // Merges a scan of the USB tree; scannedAt is when that scan began (now when not
    // given), for the device prober to tell our own use of a phone from another's.
    void update(std::vector<usb::Dock> scanned,
                std::optional<devices::DeviceProber::Clock::time_point> scannedAt = std::nullopt);
    // The history is open: every dock known now is recorded, and from now on docks,
    // status samples and events are.
    void historyOpened();
    void stop();
    // Starts the device prober and hands it the devices already known.
    void enableDeviceDetails();

    // Lookups. The dock stays valid until the next merge, stop or destruction.
    const AttachedDock* find(const std::string& dockId) const;

    // Requests.
    nlohmann::json list() const;
    Result events(const std::string& dockId, nlohmann::json& out) const;
    // Firmware operations: accepted, they mark the dock "installing", announce it and
    // return; the updater runs after the hand-over. error is set only with NotSupported.
    Result installFirmware(const std::string& dockId, const std::string& version, const std::string& file,
                           std::string& error);
    Result exitBootloader(const std::string& dockId, std::string& error);
    // The service is stopping: a warning for each dock whose firmware operation this cuts
    // short, since the updater goes with the service and may leave the dock in its bootloader.
    void warnFirmwareCutShort() const;

    // Console and settings requests (DockManagerConsole.cpp). Both are Busy from the
    // acceptance of a firmware operation until its end.
    // A client's raw bytes for the dock's console; SerialNotOpen without an open port,
    // Backlogged when, with the bytes still waiting for the dock, they would pass
    // kConsoleBacklog (nothing of the write is taken then).
    Result writeSerial(const std::string& dockId, std::string data);
    // Hands the config to the dock's session; on Ok, out is {"config": the config view
    // as it stands now}. The session's std::invalid_argument for a config the dock can't
    // take passes through. "dock.changed" follows once the dock has read the settings back.
    Result setConfig(const std::string& dockId, const nlohmann::json& config, nlohmann::json& out);

private:
    AttachedDock* findDock(const std::string& dockId);
    store::Store* history() const { return recording ? setup.store : nullptr; }

    void openSerial(AttachedDock& dock);
    void onSerialData(const std::string& dockId, std::string_view bytes);
    void onSerialFailure(const std::string& dockId, const std::error_code& error);
    void onConfigApplied(const std::string& dockId, DockSession::ConfigOutcome outcome, const std::string& message);
    void scheduleRetry();
    void retryClosedLinks();

    // After a merge or a retry: "dock.changed" when the description differs from before.
    void announceIfChanged(AttachedDock& dock, const nlohmann::json& before);
    void scheduleTick();
    void tick();

    // Attached devices (DockManagerDevices.cpp).
    void onDeviceDetails();
    void trackAttachedDevices(std::optional<devices::DeviceProber::Clock::time_point> scannedAt = std::nullopt);
    void publishUsbDevices(AttachedDock& dock);
    attached::DetailsLookup detailsLookup();

    // Firmware operations (DockManagerFirmware.cpp).
    Result acceptFirmware(const std::string& dockId, const std::string* file, firmware::Request& request,
                          std::string& error);
    void launchInstall(const std::string& dockId, const firmware::Request& request);
    void handOverAndRun(AttachedDock& dock, const firmware::Request& request,
                        firmware::Update::ProgressCallback onProgress, firmware::Update::DoneCallback onDone);
    void finishInstall(const std::string& dockId, const firmware::Request& request, bool ok,
                       const std::string& message);
    // The end of either operation: the state, the log line (done, or failed and the
    // message), the port opened again, the news.
    void finishFirmware(const std::string& dockId, bool ok, const std::string& message, const char* done,
                        const char* failed);
    void rescanAfterFirmware();

    asio::io_context& io;
    Setup setup;
    devices::DeviceProber prober;
    // Gone with the registry, so that a change the prober posted late finds nobody.
    std::shared_ptr<int> proberToken = std::make_shared<int>(0);
    std::map<std::string, AttachedDock> docks;
    // The stream interval each dock was set to, by dock id, for the service's life: a
    // re-opened port (after a firmware operation, a replug, a failure) keeps it.
    std::map<std::string, std::int64_t> streamIntervals;
    bool recording = false;
    asio::steady_timer retryTimer;
    asio::steady_timer tickTimer;
    asio::steady_timer::time_point tickDeadline;
    bool retryPending = false;
    GuardedTimer rescanTimer;
};

}  // namespace tavrel
