#include "usb/Registry.h"

#include "core/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace tavrel::usb {

namespace fs = std::filesystem;

namespace {

// sysfs attributes fit in one page; a fixture file may not, so never read more.
constexpr std::size_t kMaxAttributeBytes = 4096;

// What a file or folder that is simply not there answers: a missing attribute, a device
// that went away (sysfs answers ENODEV to a read of one removed while we held it open).
// Anything else (EMFILE, ENOMEM, EIO, a folder we may not list, ...) means we could not
// see what is there.
bool notThere(int err) { return err == ENOENT || err == ENOTDIR || err == ENODEV; }

// An attribute kept from our user (a serial number only root may read, say) is one we
// will never know, however often we look: empty, like a missing one, rather than a scan
// that fails for good over a device that may not even be a dock's.
bool refusedToUs(int err) { return err == EACCES || err == EPERM; }

[[noreturn]] void cannot(const char* what, const fs::path& path, int err) {
    throw RegistryError(std::string("cannot ") + what + " " + text::printable(path.string()) + ": " +
                        std::strerror(err));
}

// The file's text without its trailing newline, or nullopt when it is not there or we
// may not read it.
std::optional<std::string> readAttribute(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (notThere(err) || refusedToUs(err)) return std::nullopt;
        cannot("read", file, err);
    }
    std::string text(kMaxAttributeBytes, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            if (notThere(err) || refusedToUs(err)) return std::nullopt;
            cannot("read", file, err);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(size);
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

// Names of the folder's entries, sorted byte-wise; nullopt when the folder is not there.
std::optional<std::vector<std::string>> listNames(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        const int err = errno;
        if (notThere(err)) return std::nullopt;
        cannot("list", folder, err);
    }
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (err != 0) {
        if (notThere(err)) return std::nullopt;
        cannot("list", folder, err);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether there is a folder at the path (links followed); false when nothing is there.
bool isDirectory(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
    const int err = errno;
    if (notThere(err)) return false;
    cannot("read", path, err);
}

// The interface folders of a device: "<entry>:<config>.<interface>", sorted; nullopt when
// the device is not there.
std::optional<std::vector<std::string>> interfaceFolders(const fs::path& deviceDir, const std::string& entry) {
    auto names = listNames(deviceDir);
    if (!names) return std::nullopt;
    std::vector<std::string> folders;
    const std::string prefix = entry + ":";
    for (auto& name : *names) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 && isDirectory(deviceDir / name))
            folders.push_back(std::move(name));
    }
    return folders;
}

// The base name of the driver an interface is bound to; "" when it is bound to none.
std::string driverName(const fs::path& link) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(link, ec);
    if (!ec) return sanitizeUtf8(driver.filename().string());
    if (notThere(ec.value()) || ec.value() == EINVAL) return "";  // EINVAL: not a link
    cannot("read", link, ec.value());
}

std::vector<Interface> readInterfaces(const fs::path& deviceDir, const std::vector<std::string>& folders,
                                      const std::string& entry) {
    std::vector<Interface> interfaces;
    for (const auto& folder : folders) {
        const fs::path dir = deviceDir / folder;
        Interface interface;
        interface.name = sanitizeUtf8(std::string_view(folder).substr(entry.size() + 1));
        interface.interfaceClass = readHex(dir / "bInterfaceClass", 2);
        interface.driver = driverName(dir / "driver");
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

// The device in the folder <entry>; nullopt when it went away while it was read.
std::optional<Device> readDevice(const fs::path& dir, const std::string& entry) {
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
    const auto folders = interfaceFolders(dir, entry);
    if (!folders) return std::nullopt;
    device.interfaces = readInterfaces(dir, *folders, entry);
    // Attributes missing because the device left half way through must not make a record.
    if (!isDirectory(dir)) return std::nullopt;
    return device;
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
    // A machine without the folder has no USB devices to offer.
    const auto entries = listNames(root);
    if (!entries) return devices;
    for (const auto& entry : *entries) {
        // Hidden names are never devices; "<device>:<config>.<interface>" names are interfaces.
        if (entry.empty() || entry.front() == '.' || entry.find(':') != std::string::npos) continue;
        const fs::path dir = root / entry;
        if (!isDirectory(dir)) continue;
        if (auto device = readDevice(dir, entry)) devices.push_back(std::move(*device));
    }
    return devices;
}

std::string SysfsRegistry::calloutDevice(int32_t bus, const std::string& path) const {
    if (path.empty() || portChain(path) != path) return "";
    const std::string entry = std::to_string(bus) + "-" + path;
    const fs::path deviceDir = devicesDir() / entry;
    const auto folders = interfaceFolders(deviceDir, entry);
    if (!folders) return "";
    for (const auto& folder : *folders) {
        const fs::path dir = deviceDir / folder;
        for (const auto& name : listNames(dir).value_or(std::vector<std::string>{})) {
            if (name == "tty" && isDirectory(dir / name)) {
                // Drivers of the tty class keep the node's name one level down.
                for (const auto& node : listNames(dir / name).value_or(std::vector<std::string>{}))
                    if (usableNodeName(node)) return (devRoot_ / node).string();
            } else if (name.rfind("ttyUSB", 0) == 0 && usableNodeName(name)) {
                return (devRoot_ / name).string();
            }
        }
    }
    return "";
}

}  // namespace tavrel::usb
