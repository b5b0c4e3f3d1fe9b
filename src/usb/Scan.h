#pragma once

#include <string>
#include <vector>

#include "usb/Model.h"
#include "usb/Registry.h"

namespace tavrel::usb {

// One device of the scan's table, with the key of the hub it is plugged into
// ("" when it sits on a root hub port).
struct ScanNode {
    Device device;
    std::string parentKey;
};

// Every dock on the USB tree, in normal and in bootloader mode, sorted by id. Keeps no
// state between calls. The registry's RegistryError comes through: a tree read in part
// must not pass for the docks that are plugged in.
std::vector<Dock> scanDocks(const Registry& registry);

}  // namespace tavrel::usb
