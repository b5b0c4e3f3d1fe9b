#include "usb/Registry.h"

#include "core/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

namespace tavrel::usb {

namespace fs = std::filesystem;

namespace {

// sysfs attributes fit in one page; a fixture file may not, so never read more.
constexpr std::size_t kMaxAttributeBytes = 4096;

// The file's text without its trailing newline, or nullopt when it cannot be read.
std::optional<std::string> readAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxAttributeBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

using text::sanitizeUtf8;
using text::trim;

template <typename T>
std::optional<T> parseNumber(std::string_view raw, int base) {
    const std::string text = trim(raw);
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

int32_t readDecimal(const fs::path& file) {
    auto text = readAttribute(file);
    if (!text) return 0;
    return parseNumber<int32_t>(*text, 10).value_or(0);
}

// A hex attribute as exactly `digits` lower-case hex digits of its low bits; "" when unusable.
std::string readHex(const fs::path& file, int digits) {
    auto text = readAttribute(file);
    if (!text) return "";
    auto value = parseNumber<uint64_t>(*text, 16);
    if (!value) return "";
    const uint64_t mask = digits == 4 ? 0xffffu : 0xffu;
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(*value & mask));
    return buffer;
}

std::string readText(const fs::path& file) {
    auto text = readAttribute(file);
    return text ? sanitizeUtf8(*text) : std::string();
}

double readSpeed(const fs::path& file) {
    auto text = readAttribute(file);
    if (!text) return 0;
    const std::string speed = trim(*text);
    if (speed == "1.5") return 1.5;
    if (speed == "12") return 12;
    if (speed == "480") return 480;
    if (speed == "5000") return 5000;
    if (speed == "10000") return 10000;
    return 0;
}

// Names of the folder's entries, sorted byte-wise; empty when it cannot be listed.
std::vector<std::string> listNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The interface folders of a device: "<entry>:<config>.<interface>", sorted.
std::vector<std::string> interfaceFolders(const fs::path& deviceDir, const std::string& entry) {
    std::vector<std::string> folders;
    const std::string prefix = entry + ":";
    for (const auto& name : listNames(deviceDir)) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 && isDirectory(deviceDir / name))
            folders.push_back(name);
    }
    return folders;
}

std::vector<Interface> readInterfaces(const fs::path& deviceDir, const std::string& entry) {
    std::vector<Interface> interfaces;
    for (const auto& folder : interfaceFolders(deviceDir, entry)) {
        const fs::path dir = deviceDir / folder;
        Interface interface;
        interface.name = sanitizeUtf8(std::string_view(folder).substr(entry.size() + 1));
        interface.interfaceClass = readHex(dir / "bInterfaceClass", 2);
        std::error_code ec;
        const fs::path driver = fs::read_symlink(dir / "driver", ec);
        if (!ec) interface.driver = sanitizeUtf8(driver.filename().string());
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

// A device node name that is safe to put below <devroot> and into JSON.
bool usableNodeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           sanitizeUtf8(name) == name;
}

fs::path fromEnvironment(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? fs::path(value) : fs::path(fallback);
}

}  // namespace

std::string portChain(std::string_view devpath) {
    const std::string chain = trim(devpath);
    if (chain.empty() || chain == "0") return "";
    bool expectDigit = true;
    for (char c : chain) {
        if (c >= '0' && c <= '9') {
            expectDigit = false;
        } else if (c == '.' && !expectDigit) {
            expectDigit = true;
        } else {
            return "";
        }
    }
    if (expectDigit) return "";  // ends in a dot
    return chain;
}

Roots rootsFromEnvironment() {
    Roots roots;
    roots.sys = fromEnvironment("TAVREL_SYSFS_ROOT", "/sys");
    roots.dev = fromEnvironment("TAVREL_DEV_ROOT", "/dev");
    for (const char* variable : {"TAVREL_SYSFS_ROOT", "TAVREL_DEV_ROOT"}) {
        const char* value = std::getenv(variable);
        if (value && *value) roots.fixture = true;
    }
    return roots;
}

SysfsRegistry::SysfsRegistry(fs::path sysRoot, fs::path devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

SysfsRegistry::SysfsRegistry(const Roots& roots) : SysfsRegistry(roots.sys, roots.dev) {}

fs::path SysfsRegistry::devicesDir() const { return sysRoot_ / "bus" / "usb" / "devices"; }

std::vector<Device> SysfsRegistry::devices() const {
    std::vector<Device> devices;
    const fs::path root = devicesDir();
    for (const auto& entry : listNames(root)) {
        // Hidden names are never devices; "<device>:<config>.<interface>" names are interfaces.
        if (entry.empty() || entry.front() == '.' || entry.find(':') != std::string::npos) continue;
        const fs::path dir = root / entry;
        if (!isDirectory(dir)) continue;
        Device device;
        device.bus = readDecimal(dir / "busnum");
        auto devpath = readAttribute(dir / "devpath");
        device.path = devpath ? portChain(*devpath) : "";
        device.address = readDecimal(dir / "devnum");
        device.vendorId = readHex(dir / "idVendor", 4);
        device.productId = readHex(dir / "idProduct", 4);
        device.deviceClass = readHex(dir / "bDeviceClass", 2);
        device.manufacturer = readText(dir / "manufacturer");
        device.product = readText(dir / "product");
        device.serialNumber = readText(dir / "serial");
        device.speedMbps = readSpeed(dir / "speed");
        device.interfaces = readInterfaces(dir, entry);
        devices.push_back(std::move(device));
    }
    return devices;
}

std::string SysfsRegistry::calloutDevice(int32_t bus, const std::string& path) const {
    if (path.empty() || portChain(path) != path) return "";
    const std::string entry = std::to_string(bus) + "-" + path;
    const fs::path deviceDir = devicesDir() / entry;
    for (const auto& folder : interfaceFolders(deviceDir, entry)) {
        const fs::path dir = deviceDir / folder;
        for (const auto& name : listNames(dir)) {
            if (name == "tty" && isDirectory(dir / name)) {
                // Drivers of the tty class keep the node's name one level down.
                for (const auto& node : listNames(dir / name))
                    if (usableNodeName(node)) return (devRoot_ / node).string();
            } else if (name.rfind("ttyUSB", 0) == 0 && usableNodeName(name)) {
                return (devRoot_ / name).string();
            }
        }
    }
    return "";
}

}  // namespace tavrel::usb
