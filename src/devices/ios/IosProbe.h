#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceProbe.h"

namespace tavrel::devices {

// Asks Apple phones and tablets through libimobiledevice and libplist, both loaded
// at run time; without them the probe is unavailable and never called. Built and
// used only on the prober's worker thread; every library call blocks that thread.
class IosProbe : public DeviceProbe {
public:
    struct Library;

    // The file names searched for; tests point them at other builds.
    struct LibraryNames {
        std::vector<std::string> imobiledevice{
            "libimobiledevice-1.0.so.6",  "libimobiledevice-1.0.so",
            "libimobiledevice.so.6",      "libimobiledevice-1.0.6.dylib",
            "libimobiledevice-1.0.dylib", "imobiledevice-1.0.dll",
            "imobiledevice.dll",
        };
        std::vector<std::string> plist{
            "libplist-2.0.so.4",    "libplist-2.0.so.3",  "libplist-2.0.so", "libplist.so.3",
            "libplist-2.0.4.dylib", "libplist-2.0.dylib", "plist-2.0.dll",   "plist.dll",
        };
    };

    IosProbe();
    explicit IosProbe(const LibraryNames& names);
    ~IosProbe() override;

    const char* name() const override;
    bool available() const override;
    void probe(std::vector<ProbeTarget>& targets) override;

    // The text of a string item of a dictionary; empty when the dictionary is
    // null, the key is missing or the item is not a string.
    static std::string plistString(const Library& library, void* dictionary, const char* key);

private:
    void probeOne(ProbeTarget& target) const;

    std::unique_ptr<Library> library;
};

}  // namespace tavrel::devices
