#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceProbe.h"
#include "core/ExecutablePath.h"

namespace tavrel::devices {

// Asks Apple phones and tablets through libimobiledevice and libplist, both loaded
// at run time; without them the probe is unavailable and never called. The
// service loads them only to learn whether iOS details can work at all: every
// device is asked in a child process, this same program started with
// "--ios-probe", so a library that crashes or never returns costs that device's
// answer and never the service. Built and used only on the prober's worker
// thread; each child blocks that thread for at most its time limit.
class IosProbe : public DeviceProbe {
public:
    struct Library;  // IosProbeLibrary.h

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

    struct Timings {
        // From the start of a device's child to its reaping, exit included.
        std::chrono::milliseconds childLimit = std::chrono::seconds(10);
    };

    // Everything but timings is for tests; the defaults are what the service uses.
    struct Options {
        Timings timings;
        // What the service loads to decide availability; a child always searches
        // the default names.
        LibraryNames names;
        std::string program = kThisProgram;  // started with "--ios-probe"
    };

    // The child mode's argument.
    static constexpr const char* kChildMode = "--ios-probe";

    IosProbe();
    explicit IosProbe(const LibraryNames& names);
    explicit IosProbe(Options options);
    ~IosProbe() override;

    const char* name() const override;
    bool available() const override;
    // Asks each Apple target in a child of its own, one after the other.
    void probe(std::vector<ProbeTarget>& targets) override;

    // The "--ios-probe" child mode: a JSON list of devices on standard input, a
    // JSON reply on standard output; returns the exit status.
    static int runChild();

    // What a child does: asks each Apple target through the libraries and writes
    // its details; nothing when !library.ok. Every library call blocks.
    static void ask(const Library& library, std::vector<ProbeTarget>& targets);
    // The targets this probe answers for: vendor 05ac with a serial number.
    static bool asks(const ProbeTarget& target);
    // Searches and binds the libraries (see Library::ok).
    static std::unique_ptr<Library> loadLibrary(const LibraryNames& names);

    // The text of a string item of a dictionary; empty when the dictionary is
    // null, the key is missing or the item is not a string.
    static std::string plistString(const Library& library, void* dictionary, const char* key);

    // The request for one device, as the service writes it: a one-element array on
    // one line. And the child's reading of a request: nullopt when it is not a JSON
    // array or is over the limits; an element that is not an object, or a member of
    // the wrong type, throws.
    static std::string requestFor(const ProbeTarget& target);
    static std::optional<std::vector<ProbeTarget>> parseRequest(const std::string& text);

private:
    // Asks one device in a child of its own; false when no child can be started.
    bool askInChild(ProbeTarget& target);

    // Logs the warning unless it is the one last logged for this phone at this port.
    void warnOnce(const ProbeTarget& target, const std::string& warning);

    Options options_;
    std::unique_ptr<Library> library;
    bool childUnavailable_ = false;  // a child could not be started: for good
    // The last failure warned about, by port; gone once the phone answers.
    struct Warned {
        std::string identity;
        std::string warning;
    };
    std::map<std::string, Warned> warned_;
};

}  // namespace tavrel::devices
