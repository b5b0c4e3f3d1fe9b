// AttachedDock: the dock object clients see, built from the USB description, the
// session's views and the states of the port and the firmware operation.
#include "dock/AttachedDock.h"

namespace tavrel {

using nlohmann::json;

json AttachedDock::describeCore() const {
    // Each call copies the cached USB view and overwrites or adds the session-derived keys.
    json object = usbView_;
    object["source"] = "usb";
    const DockSession* session = session_.get();
    const bool named = session != nullptr && session->state().named();
    // Yields null unless the session has named the dock and the value is non-empty.
    auto text = [&](const std::string& value) { return named && !value.empty() ? json(value) : json(nullptr); };
    // Written only when there is a value, so otherwise whatever the USB view holds under this key
    // stays.
    if (named && !session->state().serialNumber().empty()) object["serialNumber"] = session->state().serialNumber();
    object["model"] = named ? text(session->state().model()) : json(nullptr);
    object["hardwareId"] = named ? text(session->state().hardwareId()) : json(nullptr);
    // True without a session; false when an unnamed session has had consecutive time-outs or the
    // stream has gone silent.
    object["responding"] =
        !(session != nullptr &&
          ((!session->state().named() && session->commands().consecutiveTimeouts() > 0) || session->streamSilent()));
    object["config"] = named ? session->config(controlTty()) : json(nullptr);
    object["firmware"] = firmwareView();
    object["serial"] = {{"state", toWire(serialState_)},
                        {"error", serialError_.empty() ? json(nullptr) : json(serialError_)}};
    return object;
}

json AttachedDock::describe() const {
    json object = describeCore();
    // Status appears only once the session knows port states; describeCore leaves it out so status
    // alone does not decide a change.
    const bool hasStatus = session_ && !session_->state().portStates().empty();
    object["status"] = hasStatus ? session_->status() : json(nullptr);
    return object;
}

json AttachedDock::firmwareView() const {
    const DockSession* session = session_.get();
    json firmware = session != nullptr && session->state().named() ? session->firmware() : json(nullptr);
    // With no operation the session's view, or null, is returned without an update block.
    if (firmwareState_ == FirmwareState::Idle) return firmware;
    // Falls back from the session's view to the one kept at close, then to a placeholder with
    // version "unknown".
    if (firmware.is_null()) firmware = lastFirmware_;
    if (firmware.is_null())
        firmware = {{"installed", {{"version", "unknown"}, {"installedAt", nullptr}}},
                    {"bootloader", nullptr},
                    {"available", nullptr},
                    {"history", json::array()}};
    firmware["update"] = {{"state", toWire(firmwareState_)},
                          {"percent", firmwarePercent_},
                          {"error", firmwareError_.empty() ? json(nullptr) : json(firmwareError_)}};
    return firmware;
}

}  // namespace tavrel
