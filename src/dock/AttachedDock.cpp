/*
 * Manages one dock's control port, the console session running on it, and the state of a firmware
 * operation that holds the dock. openPort makes a SerialLink, then a DockSession; the session gets
 * its stream interval and USB device view before start() is called. closePort undoes both and
 * records the port state and error that the description shows; portFailed drops only the link. A
 * firmware operation goes through beginFirmware, handOver to quiet the session, startUpdater and
 * endFirmware, and while it runs openPort opens nothing.
 */
#include "dock/AttachedDock.h"

#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

using nlohmann::json;

// usbView_ is built from usb_ after the move, which relies on usb_ being declared before usbView_
// in the class.
AttachedDock::AttachedDock(asio::io_context& io, usb::Dock dock) : io_(io), usb_(std::move(dock)), usbView_(usb_) {}

AttachedDock::~AttachedDock() {
    // Only the link is closed here: nothing is logged, no state is set, and the session simply
    // goes with its unique_ptr.
    if (link_) link_->close();
}

std::string AttachedDock::label() const { return "Dock " + text::printable(usb_.id); }

bool AttachedDock::replaceUsb(usb::Dock dock) {
    // Compared before usb_ is replaced. A description without a control interface counts as an
    // empty tty, so going from none to none returns false and losing the control port returns
    // true.
    const bool ttyChanged = controlTty() != (dock.control ? dock.control->tty : std::string());
    usb_ = std::move(dock);
    // Rebuilt here so describeCore does not have to convert usb_ on every listing.
    usbView_ = usb_;
    return ttyChanged;
}

// --- Control port and console session ---

AttachedDock::PortOpen AttachedDock::openPort(const PortSetup& setup) {
    // While a firmware operation holds the dock, the port stays as it is.
    if (firmwareRunning()) return PortOpen::Skipped;
    if (usb_.bootloader) {
        // The console is gone while the dock sits in its bootloader; a session left
        // from normal mode would only publish frozen state.
        if (session_ || link_) closePort();
        serialState_ = SerialState::Closed;
        serialError_.clear();
        return PortOpen::Skipped;
    }
    const std::string tty = controlTty();
    if (tty.empty()) {
        serialState_ = SerialState::Unavailable;
        serialError_.clear();
        return PortOpen::Skipped;
    }
    auto link = SerialLink::create(io_, tty, setup.onData, setup.onError, label());
    const std::error_code ec = link->open(115200);
    if (ec) {
        const std::string message = ec.message();
        // Warns only when the state or message changes, so retries failing the same way log once.
        if (serialState_ != SerialState::Error || serialError_ != message)
            log::warn(label() + ": cannot open " + text::printable(tty) + ": " + message);
        serialState_ = SerialState::Error;
        serialError_ = message;
        return PortOpen::Failed;
    }
    // link_ is set only on success; a link that failed to open is dropped when this call returns.
    link_ = link;
    serialState_ = SerialState::Open;
    serialError_.clear();
    log::info(label() + ": control port " + text::printable(tty) + " open");
    // The session must exist before publishDevices, which does nothing without one, and it gets
    // its interval and devices before start() runs it on the link.
    session_ = std::make_unique<DockSession>(io_, usb_.id, setup.timings);
    if (setup.streamIntervalMs) session_->useStreamInterval(*setup.streamIntervalMs);
    publishDevices(setup.details);
    session_->start(link);
    return PortOpen::Opened;
}

void AttachedDock::closePort() {
    if (session_) {
        // Shown in place of the session's while a firmware operation runs without one.
        if (session_->state().named()) lastFirmware_ = session_->firmware();
        session_->stop();
        session_.reset();
    }
    if (link_) {
        link_->close();
        // Logged before reset because the path is read from link_.
        log::info(label() + ": control port " + text::printable(link_->path()) + " closed");
        link_.reset();
    }
    serialState_ = SerialState::Closed;
    serialError_.clear();
}

void AttachedDock::portFailed(const std::error_code& error) {
    log::warn(label() + ": control port failed: " + error.message());
    // The session and its views stay until closePort or the next openPort.
    link_.reset();
    serialState_ = SerialState::Error;
    serialError_ = error.message();
}

void AttachedDock::publishDevices(const attached::DetailsLookup& details) {
    if (session_) session_->setUsbDevices(attached::deviceView(usb_, details));
}

void AttachedDock::stop() {
    // Disarmed first so a pending hand-over step cannot run after the port is closed.
    if (handOver_) handOver_->disarm();
    closePort();
}

// --- Firmware operation ---

bool AttachedDock::firmwareRunning() const {
    // Also during the hand-over and between two attempts, while no child runs.
    return firmwareState_ == FirmwareState::Installing || (firmwareUpdate_ && firmwareUpdate_->pid() > 0);
}

// Taken through describeCore, so a non-idle operation's update block is part of what is kept.
void AttachedDock::keepFirmwareView() { lastFirmware_ = describeCore()["firmware"]; }

void AttachedDock::beginFirmware() {
    firmwareState_ = FirmwareState::Installing;
    firmwarePercent_ = 0;
    firmwareError_.clear();
    firmwareUpdate_ = std::make_unique<firmware::Update>(io_);
}

void AttachedDock::handOver(std::chrono::milliseconds after, std::function<void()> step) {
    // Stop the stream and drop queued commands; the port stays open while the dock's
    // last bytes settle.
    if (session_) session_->quiesce();
    if (!handOver_) handOver_ = std::make_unique<GuardedTimer>(io_);
    handOver_->arm(after, std::move(step));
}

bool AttachedDock::startUpdater(const firmware::Request& request, firmware::Update::ProgressCallback onProgress,
                                firmware::Update::DoneCallback onDone, std::string& error) {
    // Requires the updater made by beginFirmware; hasUpdater reports whether it exists.
    return firmwareUpdate_->start(request, std::move(onProgress), std::move(onDone), error);
}

void AttachedDock::endFirmware(bool ok, const std::string& message) {
    // The updater is kept, so firmwareRunning stays true while its pid is still positive.
    firmwareState_ = ok ? FirmwareState::Idle : FirmwareState::Failed;
    firmwareError_ = ok ? std::string() : message;
}

}  // namespace tavrel
