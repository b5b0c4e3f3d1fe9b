#pragma once

// A sysfs-like USB tree in plain files, for the service's USB scan and hotplug monitor.
//
//   tavtest::TempDir dir;
//   tavtest::UsbTree usb(dir.path());
//   tavtest::Pty pty((usb.devRoot() / "ttyUSB0").string());       // the control port node
//   usb.addDock(1, "2", "FT12AB34", "ttyUSB0");                    // dock on bus 1, port 2
//   usb.addDevice(1, "2.1.3", tavtest::UsbTree::iosPhone("00008101A1B2"));  // hub 2, port 3
//   tavtest::Tavrel::Options options;
//   options.env = usb.env();                                       // or Process::Options::env
//   tavtest::Tavrel tavrel(options);
//   ...
//   usb.remove("1-2");                                             // unplug the whole dock
//
// Layout of a dock at <path>: the top hub at <path>, inner hubs at <path>.1, <path>.2, ...
// (DockOptions::innerHubs), the control serial adapter (vendor 0403) at <path>.<controlPort>
// with an interface folder holding a <ttyName> child. The hubs carry the adapter's serial
// unless DockOptions::hubSerial says otherwise, so a dock has one id in both modes.
// Phones go on inner hub ports:
// <path>.<hub>.<port>. The <devroot>/<ttyName> node is not made here; a Pty publishes it.
//
// Every device is written in a hidden staging folder and renamed into place, so a scan
// never sees half a device; removal renames it away before deleting it. Several threads
// may change the tree at once (a test's and a FlashableDock's), each at its own paths.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

struct UsbInterface {
    std::string name = "1.0";           // "<config>.<interface>"
    std::string interfaceClass = "ff";  // bInterfaceClass, hex
    std::string driver;                 // "" for none
    // Child folders, e.g. "ttyUSB0", or "tty/ttyACM0" for the tty class layout.
    std::vector<std::string> children;
};

struct UsbDevice {
    std::string vendorId = "0000";
    std::string productId = "0000";
    std::string deviceClass = "00";
    std::string speed = "480";
    // nullopt: the attribute file is absent (as for a device without that string).
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::vector<UsbInterface> interfaces;
    int devnum = 0;  // 0: the next free number on the bus
    // Extra attribute files, written as given (e.g. {"devpath", "garbage"}).
    std::map<std::string, std::string> rawAttributes;
};

struct UsbDockOptions {
    std::string manufacturer = "Quorvex Inc.";
    std::string product = "Casklet 16";
    std::optional<std::string> hubSerial;  // normal mode; default: the adapter's serial
    int innerHubs = 2;                     // on ports 1..innerHubs of the top hub
    int controlPort = 4;                   // the serial adapter's port on the top hub
    std::string hubVendorId = "0424";
    std::string hubProductId = "2514";
};

class UsbTree {
public:
    using Interface = UsbInterface;
    using Device = UsbDevice;
    using DockOptions = UsbDockOptions;

    explicit UsbTree(std::filesystem::path root);
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path sysRoot() const { return root_ / "sys"; }
    std::filesystem::path devRoot() const { return root_ / "dev"; }
    std::filesystem::path devicesDir() const { return sysRoot() / "bus" / "usb" / "devices"; }
    // TAVREL_SYSFS_ROOT and TAVREL_DEV_ROOT for a Process::Options::env.
    std::map<std::string, std::optional<std::string>> env() const;

    // Adds one device at bus and port chain ("1.4.2"); returns its name "<bus>-<path>".
    // Adds the bus's root hub ("usb<bus>") first when it is not there yet.
    std::string addDevice(int bus, const std::string& path, const Device& device);
    // Unplugs the device and everything below it.
    void remove(const std::string& busPath);
    bool contains(const std::string& busPath) const;

    // Puts something that cannot be read in place of a file or folder below the sysfs root
    // ("bus/usb/devices", "bus/usb/devices/1-2/idVendor"), under the same name: a link to
    // itself, which root cannot follow either (ELOOP). restore() puts the original back.
    void makeUnreadable(const std::filesystem::path& relative);
    void restore(const std::filesystem::path& relative);
    // Lets only its owner read a file below the sysfs root, as the kernel does with some
    // attributes: a program run as another user is refused it (EACCES). The folders above
    // it, up to the tree's root, must let that user through.
    void makeOwnerOnly(const std::filesystem::path& relative);

    // A dock in normal mode: branded hubs sharing one serial number plus the control adapter.
    // Returns the names of every device added, top hub first.
    std::vector<std::string> addDock(int bus, const std::string& path, const std::string& adapterSerial,
                                     const std::string& ttyName, const DockOptions& options = {});
    // The same dock in bootloader mode: unbranded 0424 hubs without strings, same adapter.
    std::vector<std::string> addBootloaderDock(int bus, const std::string& path, const std::string& adapterSerial,
                                               const std::string& ttyName, const DockOptions& options = {});

    // Ready-made devices.
    static Device hub(const std::string& vendorId, const std::string& productId,
                      std::optional<std::string> manufacturer = std::nullopt,
                      std::optional<std::string> product = std::nullopt,
                      std::optional<std::string> serial = std::nullopt);
    // A serial adapter (0403:6001, ftdi_sio) with a <ttyName> child ("" for none yet).
    static Device serialAdapter(const std::string& serial, const std::string& ttyName);
    // Phone-like devices with their usual interfaces.
    static Device iosPhone(const std::string& serial);
    // An Android phone showing a still-image (MTP) interface; usbfs when claimed.
    static Device androidPhone(const std::string& serial, bool claimedByUsbfs = false);

private:
    void ensureRootHub(int bus);
    std::string stagingName(const char* kind);
    void place(const std::string& name, int bus, const std::string& devpath, const Device& device);

    std::filesystem::path root_;
    std::mutex mutex_;  // around every change, for the counters and the root hubs
    std::map<int, int> nextDevnum_;
    std::map<std::filesystem::path, std::filesystem::path> unreadable_;  // relative path -> original, kept aside
    int staged_ = 0;
};

}  // namespace tavtest
