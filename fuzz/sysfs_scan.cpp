// The sysfs reader and the dock scan over a small USB tree written from the input.
//
// The input is a list of records, each ended by a zero byte: a header byte, then the
// content. The header's high nibble picks one of a few device folders, the low nibble
// what to write there (an attribute file with the content as its text, a driver link,
// a tty child, or an entry named by the content itself).
#include "FuzzInput.h"
#include "usb/Registry.h"
#include "usb/Scan.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const kFolders[] = {"usb1", "1-2",     "1-2.1", "1-2.2", "1-2.4", "1-2.4:1.0", "1-2.1.3", "1-2.1.3:1.0",
                                "2-1",  "1-2:1.0", "usb2",  "1-3",   "1-3.4", "1-3.4:1.0", "1-3.1",   "1-2.1:1.0"};
const char* const kAttributes[] = {"busnum",       "devpath", "devnum", "idVendor", "idProduct",      "bDeviceClass",
                                   "manufacturer", "product", "serial", "speed",    "bInterfaceClass"};
constexpr int kDriver = 11, kTtyClassChild = 12, kTtyChild = 13, kNamedFile = 14, kNamedFolder = 15;
constexpr int kMaxRecords = 64;

const fs::path& root() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "tavrel-fuzz-sysfs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root(), ec);
        });
        return fs::path(pattern);
    }();
    return path;
}

// A name the kernel could give an entry: no slash, not "." or "..", at most 255 bytes.
bool entryName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

void writeFile(const fs::path& file, std::string_view content) {
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

void place(const fs::path& devices, uint8_t header, std::string_view content) {
    const fs::path dir = devices / kFolders[header >> 4];
    std::error_code ec;
    fs::create_directories(dir, ec);
    const int what = header & 0x0F;
    if (what < kDriver) {
        writeFile(dir / kAttributes[what], content);
    } else if (!entryName(content)) {
        return;
    } else if (what == kDriver) {
        fs::create_symlink(fs::path("../../drivers") / std::string(content), dir / "driver", ec);
    } else if (what == kTtyClassChild) {
        fs::create_directories(dir / "tty" / std::string(content), ec);
    } else if (what == kTtyChild) {
        fs::create_directories(dir / ("ttyUSB" + std::string(content)), ec);
    } else if (what == kNamedFile) {
        writeFile(devices / std::string(content), "1\n");
    } else if (what == kNamedFolder) {
        fs::create_directories(devices / std::string(content), ec);
    }
}

// The tree is read once per input: the files are what costs time here.
class ReadOnce final : public tavrel::usb::Registry {
public:
    explicit ReadOnce(tavrel::usb::SysfsRegistry sysfs) : sysfs_(std::move(sysfs)), devices_(sysfs_.devices()) {}
    std::vector<tavrel::usb::Device> devices() const override { return devices_; }
    std::string calloutDevice(int32_t bus, const std::string& path) const override {
        return sysfs_.calloutDevice(bus, path);
    }

private:
    tavrel::usb::SysfsRegistry sysfs_;
    std::vector<tavrel::usb::Device> devices_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path sys = root() / "sys";
    std::error_code ec;
    fs::remove_all(sys, ec);
    const fs::path devices = sys / "bus" / "usb" / "devices";
    fs::create_directories(devices);

    std::string_view input = tavrel::fuzz::text(data, size);
    for (int records = 0; !input.empty() && records < kMaxRecords; ++records) {
        const size_t end = std::min(input.find('\0'), input.size());
        const std::string_view record = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (!record.empty()) place(devices, static_cast<uint8_t>(record[0]), record.substr(1));
    }

    const ReadOnce registry(tavrel::usb::SysfsRegistry(sys, root() / "dev"));
    for (const auto& device : registry.devices()) {
        registry.calloutDevice(device.bus, device.path);
        (void)nlohmann::json(device).dump();  // throws on text that is not UTF-8
    }
    for (const auto& dock : tavrel::usb::scanDocks(registry)) (void)nlohmann::json(dock).dump();
    return 0;
}
