#pragma once

#include "dock/DockDevices.h"
#include "dock/DockSession.h"
#include "dock/DockStates.h"
#include "dock/GuardedTimer.h"
#include "dock/SerialLink.h"
#include "firmware/Update.h"
#include "usb/Model.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

namespace tavrel {

// One dock the registry knows: its USB description, its control port with the
// console session on it, its firmware operation, and the states of both. It calls
// nobody back itself; the callbacks it is handed (the port's, the hand-over's) come
// from the registry, which looks the dock up again by id when they run. Loop only.
// AttachedDock.cpp has the port and the firmware operation, AttachedDockViews.cpp
// the description.
class AttachedDock {
public:
    // What a port being opened needs from the registry.
    struct PortSetup {
        DockSession::Timings timings;
        // The interval the dock was set to before, kept across re-opened ports.
        std::optional<std::int64_t> streamIntervalMs;
        SerialLink::DataCallback onData;
        SerialLink::ErrorCallback onError;
        attached::DetailsLookup details;
    };
    enum class PortOpen { Skipped, Opened, Failed };

    AttachedDock(asio::io_context& io, usb::Dock dock);
    // Closes the port without a word: no completion of it may reach the registry.
    ~AttachedDock();
    AttachedDock(const AttachedDock&) = delete;
    AttachedDock& operator=(const AttachedDock&) = delete;

    const std::string& id() const { return usb_.id; }
    const usb::Dock& usb() const { return usb_; }
    // The description from a newer scan; true when it names another control tty.
    bool replaceUsb(usb::Dock dock);
    std::string controlTty() const { return usb_.control ? usb_.control->tty : std::string(); }

    // --- Control port and console session ---

    // Opens the control port and starts a session on it, unless a firmware operation
    // holds the dock. A dock in its bootloader or without a control port gets none.
    // Failed: the port could not be opened (logged once per reason); try again later.
    PortOpen openPort(const PortSetup& setup);
    // Ends the session (keeping its firmware view) and closes the port.
    void closePort();
    // The open port failed under the session.
    void portFailed(const std::error_code& error);
    // Shows the devices on the dock's hubs in the session, when there is one.
    void publishDevices(const attached::DetailsLookup& details);
    // Disarms the hand-over and closes the port.
    void stop();

    // Both are made when the port opens. A port that fails drops its link but leaves
    // the session, with its views, until the port is closed or opened again.
    const std::shared_ptr<SerialLink>& link() const { return link_; }
    DockSession* session() const { return session_.get(); }

    // --- Firmware operation ---

    // A firmware operation holds the dock from its acceptance until its end.
    bool firmwareRunning() const;
    // Keeps today's firmware view to show while the port is closed for an install.
    void keepFirmwareView();
    // An operation is accepted: "installing" at 0 %, with a new updater.
    void beginFirmware();
    // Quiets the console (the port stays open while the dock's last bytes settle)
    // and runs step once `after` has passed.
    void handOver(std::chrono::milliseconds after, std::function<void()> step);
    // Starts the updater made by beginFirmware(); false with the reason in error.
    bool startUpdater(const firmware::Request& request, firmware::Update::ProgressCallback onProgress,
                      firmware::Update::DoneCallback onDone, std::string& error);
    bool hasUpdater() const { return firmwareUpdate_ != nullptr; }
    void setFirmwarePercent(std::int32_t percent) { firmwarePercent_ = percent; }
    // The operation ended: "idle" again, or "failed" with message.
    void endFirmware(bool ok, const std::string& message);

    // --- Description ---

    // The dock object without its status: what decides whether clients hear of a change.
    nlohmann::json describeCore() const;
    // The dock object clients see.
    nlohmann::json describe() const;
    // What the session reports (or reported last), with a running or failed firmware
    // operation laid over it.
    nlohmann::json firmwareView() const;
    // The core clients heard of last.
    const nlohmann::json& published() const { return published_; }
    void setPublished(nlohmann::json core) { published_ = std::move(core); }

    // The one way tests read the states the dock object shows only as text.
    // Nothing in the service uses it.
    struct ForTests {
        const AttachedDock& dock;

        SerialState serialState() const { return dock.serialState_; }
        const std::string& serialError() const { return dock.serialError_; }
        FirmwareState firmwareState() const { return dock.firmwareState_; }
    };

private:
    std::string label() const;

    asio::io_context& io_;
    usb::Dock usb_;
    // usb_ as clients see it, made when usb_ changes rather than for every listing.
    nlohmann::json usbView_;
    std::shared_ptr<SerialLink> link_;
    std::unique_ptr<DockSession> session_;
    nlohmann::json published_;
    SerialState serialState_ = SerialState::Closed;
    std::string serialError_;
    std::unique_ptr<firmware::Update> firmwareUpdate_;
    FirmwareState firmwareState_ = FirmwareState::Idle;
    std::int32_t firmwarePercent_ = 0;
    std::string firmwareError_;
    // The firmware view of the last session that named the dock, kept when it closed.
    nlohmann::json lastFirmware_;
    // The wait between quieting the console and handing the port to the updater.
    std::unique_ptr<GuardedTimer> handOver_;
};

}  // namespace tavrel
