#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "usb/Model.h"

// Where the scan gets its USB facts from. The scan sees only this interface, so tests can
// feed it device records directly; the service reads sysfs.
namespace tavrel::usb {

// Something of the registry is there but could not be read (descriptors or memory used
// up, an I/O error): what was read is not what is plugged in, so no scan comes of it.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Every USB device with its ids, texts, speed, bus, port chain and address; `key` and
    // `children` stay empty. A device without a usable port chain (a root hub) has an empty
    // `path`. A registry that is not there yields nothing, a device that went away while it
    // was read is left out, an attribute this user may not read is empty; throws
    // RegistryError when something there could not be read.
    virtual std::vector<Device> devices() const = 0;

    // The device node of the serial adapter at this bus and port chain, or "" when it has none
    // (or is gone); throws RegistryError when something there could not be read.
    virtual std::string calloutDevice(int32_t bus, const std::string& path) const = 0;
};

// Where the registry lives on this machine: /sys and /dev, or a fixture tree that
// tests point at. Read once at start-up and handed to the scan and the monitor.
struct Roots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    // A fixture tree: the host's own hotplug events must stay out of it.
    bool fixture = false;
};

// The roots the test settings TAVREL_SYSFS_ROOT and TAVREL_DEV_ROOT name, else /sys and
// /dev; a fixture when either is given.
Roots rootsFromEnvironment();

// The registry on Linux: <sysRoot>/bus/usb/devices, device nodes under <devRoot>.
class SysfsRegistry final : public Registry {
public:
    SysfsRegistry(std::filesystem::path sysRoot, std::filesystem::path devRoot);
    explicit SysfsRegistry(const Roots& roots);

    std::vector<Device> devices() const override;
    std::string calloutDevice(int32_t bus, const std::string& path) const override;

    const std::filesystem::path& sysRoot() const { return sysRoot_; }
    const std::filesystem::path& devRoot() const { return devRoot_; }

private:
    std::filesystem::path devicesDir() const;

    std::filesystem::path sysRoot_;
    std::filesystem::path devRoot_;
};

// "1.4.2" when the text is decimal numbers joined by single dots; "" for anything else,
// including a root hub's "0".
std::string portChain(std::string_view devpath);

}  // namespace tavrel::usb
