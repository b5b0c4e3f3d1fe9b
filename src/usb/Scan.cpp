/*
 * Finds the docks in one registry snapshot. `buildTable` keys each positioned device as
 * "<bus>-<path>" and records its parent's key. `scanDocks` picks the top hubs: branded hubs not
 * below a same-serial branded hub, and unbranded bootloader hubs with a further unbranded hub and
 * a serial adapter below them. `buildDock` walks each top's inner hubs breadth-first to fill their
 * ports. `assignIds` then gives every dock a distinct id, and the result is sorted by it. The
 * table is a `std::map`, so every walk runs in byte-wise key order, and that order fixes the hub
 * indices and which dock keeps a contested id.
 */
#include "usb/Scan.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>

namespace tavrel::usb {

namespace {

using Table = std::map<std::string, ScanNode>;

// Matched case-insensitively anywhere in the manufacturer text.
constexpr const char* kBrandWord = "quorvex";
// Compared with the two lower-case hex digits `readHex` produces.
constexpr const char* kHubClass = "09";
constexpr const char* kBootloaderHubVendor = "0424";
constexpr const char* kSerialAdapterVendor = "0403";

// Only ASCII A-Z are folded; any other byte, UTF-8 included, is kept.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isDockHub(const Device& device) {
    return device.deviceClass == kHubClass && lowerAscii(device.manufacturer).find(kBrandWord) != std::string::npos;
}

// A hub that reports a manufacturer or a serial number is not unbranded, even with the matching
// vendor.
bool isUnbrandedHub(const Device& device) {
    return device.deviceClass == kHubClass && device.vendorId == kBootloaderHubVendor && device.manufacturer.empty() &&
           device.serialNumber.empty();
}

bool isBootloaderVendorHub(const Device& device) {
    return device.deviceClass == kHubClass && device.vendorId == kBootloaderHubVendor;
}

// Vendor id alone decides, whatever the device class.
bool isFtdiDevice(const Device& device) { return device.vendorId == kSerialAdapterVendor; }

// Scans the whole table on each call, so every lookup of children costs one pass over all devices.
std::vector<std::string> childKeys(const Table& table, const std::string& key) {
    std::vector<std::string> keys;
    for (const auto& [childKey, node] : table)
        if (node.parentKey == key) keys.push_back(childKey);
    return keys;  // the map's order is already byte-wise ascending
}

// Looks only at descendants, never at the node itself. It terminates because a child's key is
// always longer than its parent's.
bool subtreeContains(const Table& table, const std::string& key, const std::function<bool(const Device&)>& predicate) {
    for (const auto& child : childKeys(table, key)) {
        if (predicate(table.at(child).device)) return true;
        if (subtreeContains(table, child, predicate)) return true;
    }
    return false;
}

// The last component of a port chain as a number; 0 when it is not one.
int32_t lastPortNumber(const std::string& path) {
    // "1.4.2" gives "2", and "3" with no dot gives "3".
    const auto dot = path.rfind('.');
    const std::string_view last =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    int32_t port = 0;
    auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), port);
    // Empty text, a non-digit or an out-of-range number gives 0.
    if (ec != std::errc() || ptr != last.data() + last.size()) return 0;
    return port;
}

Table buildTable(const Registry& registry) {
    Table table;
    for (auto& device : registry.devices()) {
        // Such devices get no table entry, so nothing can name them as a parent.
        if (device.path.empty()) continue;  // root hubs and devices without a position
        const std::string busText = std::to_string(device.bus);
        device.key = busText + "-" + device.path;
        ScanNode node;
        const auto dot = device.path.rfind('.');
        // On bus 1, path "1.4.2" gets the parent "1-1.4", and path "3" keeps the parent "" because
        // it sits on a root hub port.
        if (dot != std::string::npos) node.parentKey = busText + "-" + device.path.substr(0, dot);
        // A serial adapter's interface list is replaced by one fixed entry, whatever sysfs listed
        // or whichever driver is bound.
        if (isFtdiDevice(device)) device.interfaces = {Interface{"0.0", "ff", "ftdi"}};
        // The tree is linked through `parentKey`, not by nesting records.
        device.children.clear();
        node.device = std::move(device);
        const std::string key = node.device.key;
        // `emplace` never overwrites, so a repeated key from the registry is dropped.
        table.emplace(key, std::move(node));  // the first record of a key wins
    }
    return table;
}

// A branded hub under another dock's hub (a different serial) is a dock of its own. Two empty
// serials count as equal.
bool isInnerDockHub(const Table& table, const ScanNode& node) {
    auto parent = table.find(node.parentKey);
    return parent != table.end() && isDockHub(parent->second.device) &&
           parent->second.device.serialNumber == node.device.serialNumber;
}

// The parent check skips the inner hubs of a bootloader chain, so only its top qualifies. A
// missing parent does not exclude the hub.
bool isBootloaderTop(const Table& table, const std::string& key, const ScanNode& node) {
    if (!isUnbrandedHub(node.device)) return false;
    auto parent = table.find(node.parentKey);
    if (parent != table.end() && isBootloaderVendorHub(parent->second.device)) return false;
    return subtreeContains(table, key, isUnbrandedHub) && subtreeContains(table, key, isFtdiDevice);
}

Dock buildDock(const Table& table, const Registry& registry, const Device& top) {
    Dock dock;
    dock.serialNumber = top.serialNumber;
    dock.manufacturer = top.manufacturer;
    dock.product = top.product;
    dock.bus = top.bus;
    dock.path = top.path;

    // The top is hub 1, and each inner hub found gets the count so far plus one. For example, the
    // first inner hub gets 2, then 3, in queue order.
    std::map<std::string, int32_t> hubIndex{{top.key, 1}};
    std::vector<std::string> queue{top.key};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        // This is a copy, not a reference, because `push_back` below may reallocate the queue.
        const std::string key = queue[next];
        Hub hub;
        hub.index = hubIndex.at(key);
        hub.device = table.at(key).device;
        const Device& cur = hub.device;
        for (const auto& childKey : childKeys(table, key)) {
            const Device& child = table.at(childKey).device;
            Port port;
            port.port = lastPortNumber(child.path);
            // Below an unbranded hub, any unbranded child is inner. Below a branded hub, only a
            // branded hub with the same serial is.
            const bool innerHub = isUnbrandedHub(cur) ? isUnbrandedHub(child)
                                                      : isDockHub(child) && child.serialNumber == cur.serialNumber;
            if (innerHub) {
                port.role = PortRole::Hub;
                port.hub = static_cast<int32_t>(hubIndex.size()) + 1;
                hubIndex[childKey] = port.hub;
                queue.push_back(childKey);
            } else if (isFtdiDevice(child) && !dock.control) {
                port.role = PortRole::Control;
                dock.control = ControlPort{registry.calloutDevice(child.bus, child.path), child};
            } else {
                port.role = PortRole::Device;
                // A hub that is not inner appears as a plain device, and nothing below it is
                // walked.
                port.device = child;
            }
            hub.ports.push_back(std::move(port));
        }
        dock.hubs.push_back(std::move(hub));
    }
    return dock;
}

// For example, "S@1-1.4", or "unknown@1-2" when the dock has no serial number.
std::string locationId(const Dock& dock) {
    return (dock.serialNumber.empty() ? std::string("unknown") : dock.serialNumber) + "@" + std::to_string(dock.bus) +
           "-" + dock.path;
}

void assignIds(std::vector<Dock>& docks) {
    std::map<std::string, int32_t> perSerial;
    for (const auto& dock : docks) ++perSerial[dock.serialNumber];

    std::vector<bool> namedByAdapter(docks.size(), false);
    for (std::size_t i = 0; i < docks.size(); ++i) {
        Dock& dock = docks[i];
        // A non-empty serial shared by two docks falls through to the location id.
        if (!dock.serialNumber.empty() && perSerial[dock.serialNumber] == 1) {
            dock.id = dock.serialNumber;
        } else if (dock.serialNumber.empty() && dock.control && !dock.control->device.serialNumber.empty()) {
            dock.id = dock.control->device.serialNumber;
            namedByAdapter[i] = true;
        } else {
            dock.id = locationId(dock);
        }
    }

    // Clone adapters share serial numbers: a dock named after its adapter must not take an
    // id that another dock of this scan has, or the registry would lose one of them.
    std::map<std::string, int32_t> perId;
    for (const auto& dock : docks) ++perId[dock.id];
    for (std::size_t i = 0; i < docks.size(); ++i)
        if (namedByAdapter[i] && perId[docks[i].id] > 1) docks[i].id = locationId(docks[i]);

    // A serial number can look like another dock's location id ("S@20-1"). Whatever rule
    // made them, the first dock in scan order keeps an id and each later one gets "#2",
    // "#3", ... after it, skipping any id already given.
    std::set<std::string> taken;
    for (const auto& dock : docks) taken.insert(dock.id);
    std::set<std::string> given;
    for (auto& dock : docks) {
        // For example, ids "A", "A", "A#2": the second "A" finds "A#2" taken and becomes "A#3",
        // while "A#2" keeps its id.
        if (given.insert(dock.id).second) continue;
        for (int32_t n = 2;; ++n) {
            std::string id = dock.id + "#" + std::to_string(n);
            if (taken.count(id) > 0 || !given.insert(id).second) continue;
            dock.id = std::move(id);
            break;
        }
    }
}

}  // namespace

std::vector<Dock> scanDocks(const Registry& registry) {
    const Table table = buildTable(registry);
    std::vector<Dock> docks;

    // Branded docks are collected before bootloader ones, so they come first in the scan order
    // that `assignIds` uses to settle clashes.
    for (const auto& [key, node] : table) {
        if (isDockHub(node.device) && !isInnerDockHub(table, node))
            docks.push_back(buildDock(table, registry, node.device));
    }
    for (const auto& [key, node] : table) {
        if (isBootloaderTop(table, key, node)) {
            Dock dock = buildDock(table, registry, node.device);
            dock.bootloader = true;
            docks.push_back(std::move(dock));
        }
    }

    assignIds(docks);
    std::stable_sort(docks.begin(), docks.end(), [](const Dock& a, const Dock& b) { return a.id < b.id; });
    return docks;
}

}  // namespace tavrel::usb
