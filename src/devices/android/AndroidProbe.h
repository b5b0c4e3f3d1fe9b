#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceProbe.h"
#include "devices/android/MtpChild.h"
#include "devices/SharedLibrary.h"

// libmtp's own record types, as its header declares them.
struct LIBMTP_device_entry_struct;
struct LIBMTP_raw_device_struct;
struct LIBMTP_mtpdevice_struct;

namespace tavrel::devices {

// Phones and tablets that offer MTP. libmtp is loaded here only to learn whether
// Android details can work at all: every MTP session runs in a child process, this
// same program started with "--mtp-sweep", so a device that hangs or a library that
// crashes costs one child and never the service.
class AndroidProbe : public DeviceProbe {
public:
    // libmtp and the functions bound from it; closes the library when destroyed.
    struct Library {
        using Device = LIBMTP_mtpdevice_struct;

        SharedLibrary mtp;
        bool ok = false;  // loaded, all eleven functions bound, LIBMTP_Init called
        void (*init)() = nullptr;
        int (*getSupportedDevicesList)(LIBMTP_device_entry_struct**, int*) = nullptr;
        Device* (*openRawDeviceUncached)(LIBMTP_raw_device_struct*) = nullptr;
        int (*getStorage)(Device*, int) = nullptr;
        void (*releaseDevice)(Device*) = nullptr;
        int (*getBatterylevel)(Device*, uint8_t*, uint8_t*) = nullptr;
        char* (*getModelname)(Device*) = nullptr;
        char* (*getManufacturername)(Device*) = nullptr;
        char* (*getSerialnumber)(Device*) = nullptr;
        char* (*getDeviceversion)(Device*) = nullptr;
        char* (*getFriendlyname)(Device*) = nullptr;

        // Searches the file names in order (libmtpNames() unless told otherwise).
        Library();
        explicit Library(const std::vector<std::string>& names);
    };

    // libmtp's file names, in the order they are tried.
    static const std::vector<std::string>& libmtpNames();

    struct Timings {
        std::chrono::milliseconds sweepLimit = std::chrono::seconds(10);
    };
    // A device whose sweep failed or did not answer "ok" waits this long.
    static constexpr std::chrono::seconds kRetryAfter{120};

    using Clock = std::chrono::steady_clock;
    // Runs one sweep child; runMtpSweepChild unless a test says otherwise.
    using SweepRunner = std::function<SweepRun(const std::string& program, const std::string& request,
                                               std::chrono::milliseconds limit)>;

    // Everything but timings is for tests; the defaults are what the service uses.
    struct Options {
        Timings timings;
        std::vector<std::string> libraryNames = libmtpNames();
        std::function<std::string()> ownPath;      // executablePath when unset
        SweepRunner runChild;                      // a real child process when unset
        std::function<Clock::time_point()> clock;  // the steady clock when unset
    };

    AndroidProbe();
    explicit AndroidProbe(Options options);
    ~AndroidProbe() override;
    AndroidProbe(const AndroidProbe&) = delete;
    AndroidProbe& operator=(const AndroidProbe&) = delete;

    const char* name() const override { return "Android"; }
    bool available() const override;
    void probe(std::vector<ProbeTarget>& targets) override;

    // The sweep child's argument.
    static constexpr const char* kChildMode = "--mtp-sweep";

    // The "--mtp-sweep" child mode: a JSON request on standard input, a JSON
    // reply on standard output; returns the exit status.
    static int runSweep();
    // Asks each target over MTP and writes its details; nothing when !library.ok.
    static void sweep(Library& library, std::vector<ProbeTarget>& targets);

private:
    // Asks one device that qualifies (or reports it busy, or puts it off); false when
    // no sweep child can be run at all.
    bool ask(Clock::time_point now, ProbeTarget& target);

    Options options_;
    std::unique_ptr<Library> library_;
    // A device that must wait, and until when; kept by USB position, but it holds
    // only for the device it was set for, never for the next one at that position.
    struct Backoff {
        std::string identity;
        Clock::time_point until;
    };

    bool sweepUnavailable_ = false;
    std::map<std::string, Backoff> retryAfter_;
};

}  // namespace tavrel::devices
