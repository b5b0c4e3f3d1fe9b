/*
 * Gathers Android device details over MTP in two roles that share one Library of libmtp function
 * pointers. In the service, AndroidProbe loads libmtp only to learn whether details can work at
 * all. For each qualifying target, probe runs a sweep child through options_.runChild and reads
 * back its JSON answer. retryAfter_ keeps a backoff per device key, so a device that failed or did
 * not answer "ok" waits kRetryAfter. In the child, runSweep reads the request and builds its own
 * Library, and sweep opens each device uncached to fill its names, storage and battery before the
 * reply is written.
 */
#include "devices/android/AndroidProbe.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <libmtp.h>
#include <optional>
#include <strings.h>
#include <type_traits>
#include <unistd.h>

#include "devices/DeviceProber.h"
#include "devices/android/MtpSweep.h"
#include "devices/child/ChildMode.h"
#include "core/ExecutablePath.h"
#include "devices/TextLimit.h"
#include "core/Log.h"

namespace tavrel::devices {

using Library = AndroidProbe::Library;

// The header declares these pointers with forward-declared struct names; each check fails the
// build if a pointer's type stops matching libmtp's own declaration, so no call through a pointer
// can pass arguments of the wrong shape.
static_assert(std::is_same_v<decltype(Library::init), decltype(&LIBMTP_Init)>);
static_assert(std::is_same_v<decltype(Library::getSupportedDevicesList), decltype(&LIBMTP_Get_Supported_Devices_List)>);
static_assert(std::is_same_v<decltype(Library::openRawDeviceUncached), decltype(&LIBMTP_Open_Raw_Device_Uncached)>);
static_assert(std::is_same_v<decltype(Library::getStorage), decltype(&LIBMTP_Get_Storage)>);
static_assert(std::is_same_v<decltype(Library::releaseDevice), decltype(&LIBMTP_Release_Device)>);
static_assert(std::is_same_v<decltype(Library::getBatterylevel), decltype(&LIBMTP_Get_Batterylevel)>);
static_assert(std::is_same_v<decltype(Library::getModelname), decltype(&LIBMTP_Get_Modelname)>);
static_assert(std::is_same_v<decltype(Library::getManufacturername), decltype(&LIBMTP_Get_Manufacturername)>);
static_assert(std::is_same_v<decltype(Library::getSerialnumber), decltype(&LIBMTP_Get_Serialnumber)>);
static_assert(std::is_same_v<decltype(Library::getDeviceversion), decltype(&LIBMTP_Get_Deviceversion)>);
static_assert(std::is_same_v<decltype(Library::getFriendlyname), decltype(&LIBMTP_Get_Friendlyname)>);

namespace {

// Takes over a text libmtp allocated, cut to the longest a detail may be; null gives "".
std::string takeText(char* text) {
    if (text == nullptr) return {};
    std::string copy = limitedText(text);
    // The string is freed only after limitedText has made the copy, and only here, since libmtp
    // hands the returned text to its caller.
    std::free(text);
    return copy;
}

uint16_t hexId(const std::string& text) {
    // Reads the text as base 16, with "0x" allowed; text that does not parse gives 0, and the mask
    // keeps the low 16 bits, so "1a2b" gives 6699 and "12345" gives 0x2345.
    return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xffff);
}

// True when target is an Apple device (whatever case its vendor id is written in).
bool isApple(const ProbeTarget& target) {
    return target.vendorId.size() == 4 && strncasecmp(target.vendorId.c_str(), "05ac", 4) == 0;
}

// Opens one device by its USB position and writes everything learnt into target.details; the
// opened session is always released before returning.
void askDevice(Library& library, const std::vector<LIBMTP_device_entry_t>& supported, ProbeTarget& target) {
    const uint16_t vendor = hexId(target.vendorId);
    const uint16_t product = hexId(target.productId);
    LIBMTP_raw_device_t raw{};
    // The first supported entry whose ids both match is copied in; with no match, device_entry
    // stays zeroed from raw{} and the open is tried with the bus position alone.
    for (const LIBMTP_device_entry_t& entry : supported) {
        if (entry.vendor_id == vendor && entry.product_id == product) {
            raw.device_entry = entry;
            break;
        }
    }
    raw.bus_location = static_cast<uint32_t>(target.bus);
    // The address is narrowed to the byte libmtp's raw record holds.
    raw.devnum = static_cast<uint8_t>(target.address);

    DeviceDetails details;
    details.platform = "android";
    LIBMTP_mtpdevice_t* device = library.openRawDeviceUncached(&raw);
    if (device == nullptr) {
        details.state = ProbeState::Untrusted;
        details.detail = "the phone refused an MTP session; file transfer may be switched off";
        target.details = std::move(details);
        return;
    }
    details.name = takeText(library.getFriendlyname(device));
    details.model = takeText(library.getModelname(device));
    details.serialNumber = takeText(library.getSerialnumber(device));
    details.osName = "Android";
    details.build = takeText(library.getDeviceversion(device));
    // device->storage is read only after getStorage returns 0, and storageFrom then sums its
    // linked entries.
    if (library.getStorage(device, 0) == 0) details.storage = mtp::storageFrom(device->storage);
    uint8_t maximum = 0;
    uint8_t current = 0;
    // A reading counts only when the call returns 0, and batteryFrom may still drop it as
    // implausible.
    if (library.getBatterylevel(device, &maximum, &current) == 0) details.battery = mtp::batteryFrom(maximum, current);
    // Released only after every getter ran; the details hold copies made by takeText, not libmtp's
    // memory.
    library.releaseDevice(device);
    // A session that opened but yielded nothing at all reports Unavailable rather than Ok.
    details.state = details.hasAnything() ? ProbeState::Ok : ProbeState::Unavailable;
    target.details = std::move(details);
}

}  // namespace

// The list is built once on first use and tried front to back, so the first name that loads is the
// one used.
const std::vector<std::string>& AndroidProbe::libmtpNames() {
    static const std::vector<std::string> names{"libmtp.so.9",    "libmtp.so.11", "libmtp.so.10", "libmtp.so",
                                                "libmtp.9.dylib", "libmtp.dylib", "libmtp.dll"};
    return names;
}

AndroidProbe::Library::Library() : Library(libmtpNames()) {}

AndroidProbe::Library::Library(const std::vector<std::string>& names) {
    if (!loadFirstLibrary(mtp, names)) return;
    bindSymbol(init, mtp.handle, "LIBMTP_Init");
    bindSymbol(getSupportedDevicesList, mtp.handle, "LIBMTP_Get_Supported_Devices_List");
    bindSymbol(openRawDeviceUncached, mtp.handle, "LIBMTP_Open_Raw_Device_Uncached");
    bindSymbol(releaseDevice, mtp.handle, "LIBMTP_Release_Device");
    bindSymbol(getStorage, mtp.handle, "LIBMTP_Get_Storage");
    bindSymbol(getBatterylevel, mtp.handle, "LIBMTP_Get_Batterylevel");
    bindSymbol(getModelname, mtp.handle, "LIBMTP_Get_Modelname");
    bindSymbol(getManufacturername, mtp.handle, "LIBMTP_Get_Manufacturername");
    bindSymbol(getSerialnumber, mtp.handle, "LIBMTP_Get_Serialnumber");
    bindSymbol(getDeviceversion, mtp.handle, "LIBMTP_Get_Deviceversion");
    bindSymbol(getFriendlyname, mtp.handle, "LIBMTP_Get_Friendlyname");
    const bool all = init && getSupportedDevicesList && openRawDeviceUncached && releaseDevice && getStorage &&
                     getBatterylevel && getModelname && getManufacturername && getSerialnumber && getDeviceversion &&
                     getFriendlyname;
    if (!all) return;
    // init runs once for each Library that bound everything; the child builds its own Library, so
    // libmtp is set up there as well.
    init();
    ok = true;
}

AndroidProbe::AndroidProbe() : AndroidProbe(Options{}) {}

// Each option left unset gets the real implementation, so a test replaces only the parts it needs;
// the library search uses options_.libraryNames.
AndroidProbe::AndroidProbe(Options options) : options_(std::move(options)) {
    if (!options_.runChild) options_.runChild = runMtpSweepChild;
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
    if (!options_.ownPath) options_.ownPath = executablePath;
    library_ = std::make_unique<Library>(options_.libraryNames);
    if (library_->ok) {
        log::info("Android device details available through " + library_->mtp.path);
    } else {
        log::info("Android device details unavailable: libmtp not found");
    }
}

AndroidProbe::~AndroidProbe() = default;

bool AndroidProbe::available() const { return library_->ok; }

void AndroidProbe::probe(std::vector<ProbeTarget>& targets) {
    // sweepUnavailable_ is never cleared, so once the program's path or a child start has failed,
    // every later call returns here at once.
    if (!library_->ok || targets.empty() || sweepUnavailable_) return;
    const std::string program = options_.ownPath();
    if (program.empty()) {
        sweepUnavailable_ = true;
        log::warn("Android device details unavailable: this program's own path isn't known");
        return;
    }
    // One time point serves the whole pass, so every backoff set below and the final erase compare
    // against the same moment.
    const Clock::time_point now = options_.clock();

    for (ProbeTarget& target : targets) {
        // Apple devices are the iOS probe's, even when it could not ask them: they show
        // a still-image interface too, for cameras. Only such an interface speaks MTP.
        if (target.details.state != ProbeState::Unsupported || !target.stillImageInterface || isApple(target)) continue;
        // A false return means no child can start; the remaining targets are left as they are.
        if (!ask(now, target)) return;
        finished(target);
    }

    // Only the due devices are offered, so a device put off now is missing from the
    // next pass's list: its entry goes when it has run out, not when it is absent.
    std::erase_if(retryAfter_, [now](const auto& entry) { return entry.second.until <= now; });
}

// Checks run in a fixed order: a claimed interface is reported busy without a child, a running
// backoff for the same device puts the target off, and only then is a child started.
bool AndroidProbe::ask(Clock::time_point now, ProbeTarget& target) {
    if (target.interfaceClaimed) {
        target.details.platform = "android";
        target.details.state = ProbeState::Busy;
        target.details.detail = "another program holds the device's MTP interface";
        return true;
    }
    const std::string identity = DeviceProber::identityOf(target);
    const auto wait = retryAfter_.find(target.key);
    // The wait holds only while the identity matches: a different device plugged in at the same
    // key is asked at once.
    if (wait != retryAfter_.end() && wait->second.identity == identity && now < wait->second.until) {
        target.probed = false;
        return true;
    }
    // Overwrites any earlier entry; a failure at time t means the device is not asked again before
    // t plus 120 seconds.
    const auto backOff = [&] { retryAfter_[target.key] = Backoff{identity, now + kRetryAfter}; };

    // Started through the kernel's link to our own file, not by its path: after an
    // upgrade replaced the file, the path names the new one or nothing at all.
    const SweepRun run = options_.runChild(kThisProgram, mtp::requestFor(target), options_.timings.sweepLimit);
    if (run.outcome == SweepRun::Outcome::NotStarted) {
        sweepUnavailable_ = true;
        log::warn("Android device details unavailable: the MTP sweep couldn't be run");
        return false;
    }
    mtp::Answer answer;
    // The reply is read only when the child exited with status 0 in time; otherwise answer stays
    // Silent.
    if (run.outcome == SweepRun::Outcome::Answered) answer = mtp::answerFor(run.output, target.key);
    // A failed run or a mistyped entry leaves the previous details untouched and marks the target
    // unprobed.
    if (run.outcome == SweepRun::Outcome::Failed || answer.kind == mtp::Answer::Kind::Malformed) {
        target.probed = false;
        backOff();
        return true;
    }
    // The child answered but said nothing about this key, so there is nothing to wait for and the
    // details stay as they were.
    if (answer.kind == mtp::Answer::Kind::Silent) {
        retryAfter_.erase(target.key);
        return true;
    }
    target.details = std::move(answer.details);
    // Only an Ok answer ends the wait; any other state the child reported makes the device wait
    // kRetryAfter.
    if (target.details.state == ProbeState::Ok) {
        retryAfter_.erase(target.key);
    } else {
        backOff();
    }
    return true;
}

int AndroidProbe::runSweep() {
    child::ChildMode mode;
    if (!mode.ready()) return 2;
    // Any failure is status 2: 127 would tell the service the sweep can't run at all.
    try {
        const auto request = mode.readRequest(mtp::kLargestRequest);
        // An oversized or unparseable request gives nullopt and status 2; a bad element throws
        // from parseRequest and is caught below.
        auto targets = request ? mtp::parseRequest(*request) : std::nullopt;
        if (!targets) return 2;
        Library library;
        // Without libmtp the targets stay as parsed and the reply is still written, with status 0.
        if (library.ok) sweep(library, *targets);
        mode.reply(mtp::replyFor(*targets));
        return 0;
    } catch (...) {
        return 2;
    }
}

void AndroidProbe::sweep(Library& library, std::vector<ProbeTarget>& targets) {
    if (!library.ok) return;
    std::vector<LIBMTP_device_entry_t> supported;
    LIBMTP_device_entry_t* entries = nullptr;
    int count = 0;
    // When the list cannot be had, supported stays empty and every device is opened with a zeroed
    // entry.
    if (library.getSupportedDevicesList(&entries, &count) == 0 && entries != nullptr && count > 0)
        supported.assign(entries, entries + count);
    for (ProbeTarget& target : targets) askDevice(library, supported, target);
}

}  // namespace tavrel::devices
