/*
 * Turns a dock's live state into the records the store keeps. It reuses the view helpers, so the
 * port words and names in the history match the JSON views.
 */
#include "dock/HistoryRows.h"

#include "dock/DockViews.h"

namespace tavrel::rows {

store::DockRecord dock(const AttachedDock& dock) {
    store::DockRecord record;
    record.serialNumber = dock.usb().serialNumber;
    const DockSession* session = dock.session();
    // Without a session, or before the state is named, the record carries only the USB serial
    // number, and model and name keep their defaults.
    if (session == nullptr || !session->state().named()) return record;
    const DockState& state = session->state();
    // The serial number the dock reports replaces the USB one unless it is empty.
    if (!state.serialNumber().empty()) record.serialNumber = state.serialNumber();
    record.model = state.model();
    record.name = views::configName(state);
    return record;
}

store::StatusRecord status(const DockState& state) {
    store::StatusRecord record;
    record.temperatureC = state.temperatureC();
    record.busVoltageV = state.busVoltageV();
    record.hostAttached = state.hostAttached();
    const auto devices = state.devicesOnPorts();
    for (const auto& [number, port] : state.portStates()) {
        store::PortReading reading;
        reading.port = number;
        reading.state = views::portStateWord(port.state);
        reading.currentA = port.currentA;
        reading.energyWh = port.energyWh;
        if (auto placed = devices.find(number); placed != devices.end()) {
            const attached::AttachedDevice& device = *placed->second;
            reading.deviceName = device.name;
            // The battery percent is set only when the device has details that include a battery;
            // otherwise it keeps its default.
            if (device.details && device.details->battery) reading.batteryPercent = device.details->battery->percent;
        }
        record.ports.push_back(std::move(reading));
    }
    return record;
}

store::EventRecord event(const EventLog::Event& event) {
    // The fields follow the record's member order: time, type, port, then seconds since boot.
    return {event.at, event.type, event.port, event.sinceBootSeconds};
}

}  // namespace tavrel::rows
