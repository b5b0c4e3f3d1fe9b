/*
 * Builds and edits a fake sysfs USB tree under a root folder. Each device becomes a folder of
 * attribute files and interface subfolders below sys/bus/usb/devices, and an empty dev folder sits
 * beside sys. addDevice, remove, makeUnreadable, restore and makeOwnerOnly each hold the one
 * mutex. addDevice first creates the bus's root hub through ensureRootHub, then place writes the
 * device into .staging and renames it into place. The dock helpers chain addDevice calls, while
 * the static builders only fill Device values. The mutex guards three pieces of shared state: the
 * staging counter, the per-bus devnum counters and the unreadable map.
 */
#include "support/usb/UsbTree.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace tavtest {

namespace fs = std::filesystem;

namespace {

// Appends a newline, as kernel attribute files read. Truncation replaces any earlier value. A
// stream that failed to open or write throws rather than leaving the attribute silently missing.
void writeAttribute(const fs::path& file, const std::string& value) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << value << '\n';
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// create_directories is a no-op for folders that already exist, so a tree opened again on the same
// root keeps its devices.
UsbTree::UsbTree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(devicesDir());
    fs::create_directories(devRoot());
    fs::create_directories(root_ / ".staging");
}

// Both entries always hold a value, never nullopt, pointing the program under test at sys and dev
// below root_.
std::map<std::string, std::optional<std::string>> UsbTree::env() const {
    return {{"TAVREL_SYSFS_ROOT", sysRoot().string()}, {"TAVREL_DEV_ROOT", devRoot().string()}};
}

// Unique also when another process (a simulator tool) edits the same tree.
std::string UsbTree::stagingName(const char* kind) {
    // For example, "d1234-3" is the third staged folder of process 1234. Every caller holds mutex_
    // when it bumps staged_.
    return std::string(kind) + std::to_string(::getpid()) + "-" + std::to_string(++staged_);
}

void UsbTree::place(const std::string& name, int bus, const std::string& devpath, const Device& device) {
    // symlink_status also counts a name turned into a self-link by makeUnreadable as present,
    // instead of failing to resolve it.
    if (fs::exists(fs::symlink_status(devicesDir() / name)))
        throw std::runtime_error("USB device " + name + " is already plugged in");
    // Staged beside the tree (same file system) so the rename into place is atomic.
    const fs::path stage = root_ / ".staging" / stagingName("d");
    fs::create_directories(stage);

    int devnum = device.devnum;
    // A devnum of 0 takes the bus's next number. The first such device gets 2, because 1 is left
    // for the root hub, which sets it explicitly. Later devices get 3, 4 and so on. remove never
    // lowers the counter, so numbers are not reused.
    if (devnum == 0) devnum = nextDevnum_[bus] == 0 ? (nextDevnum_[bus] = 2) : ++nextDevnum_[bus];
    writeAttribute(stage / "busnum", std::to_string(bus));
    writeAttribute(stage / "devpath", devpath);
    writeAttribute(stage / "devnum", std::to_string(devnum));
    writeAttribute(stage / "idVendor", device.vendorId);
    writeAttribute(stage / "idProduct", device.productId);
    writeAttribute(stage / "bDeviceClass", device.deviceClass);
    writeAttribute(stage / "speed", device.speed);
    if (device.manufacturer) writeAttribute(stage / "manufacturer", *device.manufacturer);
    if (device.product) writeAttribute(stage / "product", *device.product);
    if (device.serial) writeAttribute(stage / "serial", *device.serial);
    // These are written exactly as given, with no trailing newline. They come after the standard
    // files, so a key such as "devpath" replaces the value written above.
    for (const auto& [file, value] : device.rawAttributes) {
        std::ofstream out(stage / file, std::ios::binary | std::ios::trunc);
        out << value;
    }
    for (const auto& interface : device.interfaces) {
        // Interface folders are named "<device>:<config>.<interface>", for example "1-2.4:1.0".
        const fs::path dir = stage / (name + ":" + interface.name);
        fs::create_directories(dir);
        writeAttribute(dir / "bInterfaceClass", interface.interfaceClass);
        if (!interface.driver.empty())
            fs::create_symlink("../../../../bus/usb/drivers/" + interface.driver, dir / "driver");
        // A child holding a slash, such as "tty/ttyACM0", becomes nested folders.
        for (const auto& child : interface.children) fs::create_directories(dir / child);
    }
    // The finished folder appears under its final name in one step, and the staging folder is
    // consumed by the rename.
    fs::rename(stage, devicesDir() / name);
}

void UsbTree::ensureRootHub(int bus) {
    const std::string name = "usb" + std::to_string(bus);
    // A root hub is made once per bus. Callers hold mutex_, so two threads cannot both create
    // usb<bus>.
    if (fs::exists(devicesDir() / name)) return;
    Device root = hub("1d6b", "0002", "Linux xhci-hcd", "xHCI Host Controller");
    // devnum 1 and devpath "0" mark the bus's root hub. The automatic counter never hands out 1.
    root.devnum = 1;
    place(name, bus, "0", root);
}

std::string UsbTree::addDevice(int bus, const std::string& path, const Device& device) {
    // The lock covers both ensureRootHub and place, so two threads cannot draw the same devnum or
    // race on the root hub.
    std::lock_guard<std::mutex> lock(mutex_);
    ensureRootHub(bus);
    // For example, bus 1 with path "2.1.3" gives "1-2.1.3".
    const std::string name = std::to_string(bus) + "-" + path;
    place(name, bus, path, device);
    return name;
}

bool UsbTree::contains(const std::string& busPath) const {
    // Only reads, so it takes no lock. symlink_status counts a self-link left by makeUnreadable as
    // present.
    return fs::exists(fs::symlink_status(devicesDir() / busPath));
}

void UsbTree::remove(const std::string& busPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Deepest first, as the kernel takes a subtree away.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(devicesDir())) {
        const std::string name = entry.path().filename().string();
        // Keeps the name itself and every name starting with "<busPath>.". So "1-2" matches
        // "1-2.1" and "1-2.4" but not "1-20". Interface folders live inside device folders and go
        // with them.
        if (name == busPath || name.rfind(busPath + ".", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Longer names come first, then reverse lexical order among names of equal length. For
        // example: "1-2.1.3", "1-2.4", "1-2.1", "1-2". A child's name extends its parent's, so
        // children always precede parents.
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    // A busPath matching nothing removes nothing and does not throw.
    for (const auto& name : names) {
        const fs::path away = root_ / ".staging" / stagingName("r");
        fs::rename(devicesDir() / name, away);
        fs::remove_all(away);
    }
}

void UsbTree::makeUnreadable(const fs::path& relative) {
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, "bus/usb/devices/1-2/idVendor" is moved into .staging, and a link named
    // idVendor pointing at "idVendor" takes its place.
    const fs::path at = sysRoot() / relative;
    const fs::path kept = root_ / ".staging" / stagingName("u");
    fs::rename(at, kept);
    fs::create_symlink(at.filename(), at);
    // The key is the relative path, and restore must be given the same path.
    unreadable_[relative] = kept;
}

void UsbTree::restore(const fs::path& relative) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = unreadable_.find(relative);
    // Throws for a path never made unreadable or already restored, leaving the tree unchanged.
    if (kept == unreadable_.end()) throw std::runtime_error(relative.string() + " was not made unreadable");
    const fs::path at = sysRoot() / relative;
    // Deletes only the self-link, then the kept original returns under its own name.
    fs::remove(at);
    fs::rename(kept->second, at);
    unreadable_.erase(kept);
}

void UsbTree::makeOwnerOnly(const fs::path& relative) {
    std::lock_guard<std::mutex> lock(mutex_);
    // replace sets the mode to exactly owner read (0400), dropping write and all group and other
    // bits. Nothing in this class sets them back.
    fs::permissions(sysRoot() / relative, fs::perms::owner_read, fs::perm_options::replace);
}

std::vector<std::string> UsbTree::addDock(int bus, const std::string& path, const std::string& adapterSerial,
                                          const std::string& ttyName, const DockOptions& options) {
    // hubSerial changes only the hubs. The adapter always carries adapterSerial.
    const std::string serial = options.hubSerial.value_or(adapterSerial);
    const Device dockHub =
        hub(options.hubVendorId, options.hubProductId, options.manufacturer, options.product, serial);
    std::vector<std::string> names;
    names.push_back(addDevice(bus, path, dockHub));
    // Every inner hub gets the same branded Device. With defaults, bus 1 and path "2", the names
    // are 1-2, 1-2.1, 1-2.2 and then 1-2.4. A controlPort within 1..innerHubs collides with an
    // inner hub, and place throws.
    for (int i = 1; i <= options.innerHubs; ++i)
        names.push_back(addDevice(bus, path + "." + std::to_string(i), dockHub));
    names.push_back(
        addDevice(bus, path + "." + std::to_string(options.controlPort), serialAdapter(adapterSerial, ttyName)));
    return names;
}

std::vector<std::string> UsbTree::addBootloaderDock(int bus, const std::string& path, const std::string& adapterSerial,
                                                    const std::string& ttyName, const DockOptions& options) {
    // These hubs have no manufacturer, product or serial files and always use vendor "0424". Only
    // hubProductId, innerHubs and controlPort are taken from options.
    const Device plain = hub("0424", options.hubProductId);
    std::vector<std::string> names;
    names.push_back(addDevice(bus, path, plain));
    for (int i = 1; i <= options.innerHubs; ++i) names.push_back(addDevice(bus, path + "." + std::to_string(i), plain));
    names.push_back(
        addDevice(bus, path + "." + std::to_string(options.controlPort), serialAdapter(adapterSerial, ttyName)));
    return names;
}

UsbTree::Device UsbTree::hub(const std::string& vendorId, const std::string& productId,
                             std::optional<std::string> manufacturer, std::optional<std::string> product,
                             std::optional<std::string> serial) {
    Device device;
    device.vendorId = vendorId;
    device.productId = productId;
    device.deviceClass = "09";
    device.manufacturer = std::move(manufacturer);
    device.product = std::move(product);
    device.serial = std::move(serial);
    // One interface, "1.0", bound to the "hub" driver, with the same class "09" as the device.
    device.interfaces = {Interface{"1.0", "09", "hub", {}}};
    return device;
}

UsbTree::Device UsbTree::serialAdapter(const std::string& serial, const std::string& ttyName) {
    Device device;
    device.vendorId = "0403";
    device.productId = "6001";
    // Overrides the "480" default that the other builders keep.
    device.speed = "12";
    device.manufacturer = "FTDI";
    device.product = "FT232R USB UART";
    device.serial = serial;
    Interface interface {
        "1.0", "ff", "ftdi_sio", {}
    };
    // A name starting with "ttyUSB" becomes a direct child. Any other name, such as "ttyACM0",
    // goes under tty/ as "tty/ttyACM0". An empty name adds no child.
    if (!ttyName.empty()) interface.children.push_back(ttyName.rfind("ttyUSB", 0) == 0 ? ttyName : "tty/" + ttyName);
    device.interfaces = {interface};
    return device;
}

UsbTree::Device UsbTree::iosPhone(const std::string& serial) {
    Device device;
    device.vendorId = "05ac";
    device.productId = "12a8";
    device.manufacturer = "Apple Inc.";
    device.product = "iPhone";
    device.serial = serial;
    // Three interfaces with no driver bound. Speed, class and devnum keep the UsbDevice defaults.
    device.interfaces = {Interface{"4.0", "06", "", {}}, Interface{"4.1", "ff", "", {}},
                         Interface{"4.2", "ff", "", {}}};
    return device;
}

UsbTree::Device UsbTree::androidPhone(const std::string& serial, bool claimedByUsbfs) {
    Device device;
    device.vendorId = "18d1";
    device.productId = "4ee1";
    device.manufacturer = "Google";
    device.product = "Pixel 7";
    device.serial = serial;
    // The single interface is bound to "usbfs" only when claimedByUsbfs is set, and has no driver
    // otherwise.
    device.interfaces = {Interface{"1.0", "06", claimedByUsbfs ? "usbfs" : "", {}}};
    return device;
}

}  // namespace tavtest
