#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/DeviceDetails.h"
#include "usb/Model.h"

// The phones and tablets on a dock's hubs as the device prober and the console
// session need them. Only ports of role Device that carry a device count.
namespace tavrel::attached {

// A phone or tablet on a hub port: its name and the prober's last answer about it,
// and the view clients see of it ({"name", "serialNumber", "details"}), made once.
struct AttachedDevice {
    std::string name;
    std::optional<devices::DeviceDetails> details;
    nlohmann::json view;
};

// (hub index, port on that hub) -> the device there.
using DeviceView = std::map<std::pair<int, int>, AttachedDevice>;
using DetailsLookup = std::function<std::optional<devices::DeviceDetails>(const std::string& key)>;

// What the prober is told about one device.
devices::ProbeTarget targetFor(const usb::Device& device);
// Every device on the dock's hubs, hubs and ports in order; appended to targets.
void collectTargets(const usb::Dock& dock, std::vector<devices::ProbeTarget>& targets);
// The devices on the dock's hubs, each with the prober's last answer (in the view,
// "details" null when there is none). Two ports with the same key: the later wins.
DeviceView deviceView(const usb::Dock& dock, const DetailsLookup& detailsFor);

}  // namespace tavrel::attached
