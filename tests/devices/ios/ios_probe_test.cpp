/*
 * Tests that run the iOS probe's asking code inside this process against fake libimobiledevice and
 * libplist builds, so that the fakes' counters can be read. InProcess loads the library through
 * IosProbe::loadLibrary and hands targets to IosProbe::ask, as a "--ios-probe" child would.
 * FakeCounters then reopens the already-loaded fake to reach its counters, and it checks that
 * every device, client, relay, node and text the probe was given was released. The cases cover a
 * full answer, other value kinds, how failures map to states, bounding of hostile answers, which
 * targets are skipped, how the UDID is formed, and fake variants that each lack some functions.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "devices/ios/IosProbe.h"
#include "devices/ios/IosProbeLibrary.h"
#include "support/fakes/ios/FakeIos.h"

namespace tavrel::devices {
namespace {

const char* const kPhoneSerial = "00008110000A1B2C3D4E5F60";

// TAVREL_FAKE_IOS_ROOT comes from the build; each variant folder under it holds one build of the
// fake libraries.
std::string fakeFolder(const std::string& variant) { return std::string(TAVREL_FAKE_IOS_ROOT) + "/" + variant; }

std::string fakeImobiledevice(const std::string& variant) { return fakeFolder(variant) + "/libimobiledevice-1.0.so.6"; }

// The vendor is the lower-case "05ac". LeavesOtherTargetsUntouched shows that "05AC" is skipped.
// The serial chooses what the fake device answers.
ProbeTarget apple(const std::string& serial, const std::string& key = "3-1.2") {
    ProbeTarget t;
    t.key = key;
    t.bus = 3;
    t.address = 9;
    t.vendorId = "05ac";
    t.productId = "12a8";
    t.serialNumber = serial;
    t.product = "iPhone";
    return t;
}

// The fake libraries' counters, read while the probe holds them loaded.
class FakeCounters {
public:
    // RTLD_NOLOAD yields a handle only when the library is already loaded, so this must be built
    // after InProcess has loaded it. Otherwise handle, ios and plist all stay null. A handle from
    // a successful call also holds a reference, which the destructor's dlclose gives back.
    explicit FakeCounters(const std::string& imobiledevicePath)
        : handle(dlopen(imobiledevicePath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (!handle) return;
        // Both symbols are looked up through the libimobiledevice handle; dlsym on a handle also
        // searches the libraries it depends on, which is where the plist counters are found.
        auto iosFunction = reinterpret_cast<FakeIosCountersFunction>(dlsym(handle, "fake_ios_counters"));
        auto plistFunction = reinterpret_cast<FakePlistCountersFunction>(dlsym(handle, "fake_plist_counters"));
        if (iosFunction) ios = iosFunction();
        if (plistFunction) plist = plistFunction();
    }
    ~FakeCounters() {
        if (handle) dlclose(handle);
    }
    // A copy would dlclose the same handle twice.
    FakeCounters(const FakeCounters&) = delete;
    FakeCounters& operator=(const FakeCounters&) = delete;

    // Everything the probe was handed, it released exactly once.
    void expectAllReleased() const {
        ASSERT_NE(ios, nullptr);
        ASSERT_NE(plist, nullptr);
        EXPECT_EQ(ios->devicesMade, ios->devicesFreed);
        EXPECT_EQ(ios->clientsMade, ios->clientsFreed);
        EXPECT_EQ(ios->relaysMade, ios->relaysFreed);
        EXPECT_EQ(ios->relaysMade, ios->goodbyes);
        EXPECT_EQ(ios->badFrees, 0);
        EXPECT_EQ(plist->nodesMade, plist->nodesFreed);
        EXPECT_EQ(plist->badFrees, 0);
        EXPECT_EQ(plist->badStringFrees, 0);
    }

    void* handle = nullptr;
    const FakeIosCounters* ios = nullptr;
    const FakePlistCounters* plist = nullptr;
};

// What a "--ios-probe" child runs, here in this process, so that the fake
// libraries' counters can be read.
class InProcess {
public:
    // An empty LibraryNames lets loadLibrary use its default names. Each test declares
    // FakeCounters after its InProcess, so the counters are destroyed first, while the library
    // they point into is still loaded.
    explicit InProcess(const IosProbe::LibraryNames& names = {}) : library(IosProbe::loadLibrary(names)) {}
    void probe(std::vector<ProbeTarget>& targets) const { IosProbe::ask(*library, targets); }

    std::unique_ptr<IosProbe::Library> library;
};

// Builds details as a failed probe leaves them: only platform, state and detail are set.
DeviceDetails failed(ProbeState state, const std::string& detail) {
    DeviceDetails d;
    d.platform = "ios";
    d.state = state;
    d.detail = detail;
    return d;
}

// Holds the battery fields that come from the battery domain alone; phoneBattery adds the ones
// read from the diagnostics registry.
Battery domainBattery() {
    Battery b;
    b.percent = 80;
    b.charging = true;
    b.fullyCharged = false;
    b.externalPower = true;
    return b;
}

// What the fake phone tells, but for its clock offset.
DeviceDetails phoneDetails() {
    DeviceDetails d;
    d.platform = "ios";
    d.state = ProbeState::Ok;
    d.name = "Anna's iPhone";
    d.model = "iPhone14,5";
    d.modelNumber = "MLPF3";
    d.osName = "iPhone OS";
    d.osVersion = "17.4.1";
    d.serialNumber = "F2LXK0AAAAAA";
    d.activationState = "Activated";
    d.passcodeSet = false;
    d.timeZone = "Europe/Berlin";
    d.identifiers = Identifiers{};
    d.identifiers->imei = "356789012345678";
    d.identifiers->wifiMac = "aa:bb:cc:dd:ee:ff";
    d.storage = Storage{128000000000LL, 31500000000LL};
    d.appInstallProhibited = false;
    d.appDeleteProhibited = true;
    d.battery = domainBattery();
    return d;
}

Battery phoneBattery() {
    Battery b = domainBattery();
    b.cycleCount = 412;
    b.capacityMah = 2950.0;
    b.designCapacityMah = 3000.0;
    b.cellDisconnectCount = 1;
    // Raw device numbers are scaled here: health is 2700 / 3000 × 100 = 90, from a value other
    // than capacityMah's 2950. Temperature is 3050 / 100 = 30.5 °C, voltage is 4123 / 1000 = 4.123
    // V, and current is -500 / 1000 = -0.5 A.
    b.healthPercent = 2700.0 / 3000.0 * 100;
    b.temperatureC = 3050.0 / 100;
    b.voltageV = 4123.0 / 1000;
    b.currentA = -500.0 / 1000;
    b.chargerWatts = 20.0;
    b.chargeTargetCurrentA = 2100.0 / 1000;
    b.chargeTargetVoltageV = 9000.0 / 1000;
    b.notChargingReason = 0;
    b.slowChargingReason = -4;
    b.thermallyLimitedSeconds = 125;
    b.firstUsed = "2001-01-02";
    b.minutesToFull = 1439;
    return b;
}

// The clock offset is the device's time minus ours: T + 10.9 gives 10, unless the
// second turned between the fake's reading and ours.
void expectOffset(DeviceDetails& actual, time_t before, time_t after, int64_t sameSecond) {
    // The offset is reset once checked, so that the whole-struct comparison that follows ignores
    // it.
    ASSERT_TRUE(actual.clockOffsetSeconds.has_value());
    if (before == after) {
        EXPECT_EQ(*actual.clockOffsetSeconds, sameSecond);
    } else {
        EXPECT_LE(std::llabs(*actual.clockOffsetSeconds - sameSecond), 1);
    }
    actual.clockOffsetSeconds.reset();
}

TEST(IosProbe, AsksAPhoneForEverything) {
    // Stderr is captured only around construction, where the probe logs whether the library was
    // found.
    testing::internal::CaptureStderr();
    IosProbe probe;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO  iOS device details available through libimobiledevice-1.0.so.6\n"), std::string::npos)
        << log;
    ASSERT_TRUE(probe.available());
    EXPECT_STREQ(probe.name(), "iOS");
    // The asker loads the library on its own; probe only reports through available() whether
    // loading can work.
    const InProcess asker;
    FakeCounters counters(fakeImobiledevice("ios"));
    ASSERT_NE(counters.ios, nullptr);

    std::vector<ProbeTarget> targets{apple(kPhoneSerial)};
    const time_t before = std::time(nullptr);
    asker.probe(targets);
    const time_t after = std::time(nullptr);

    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets[0].probed);
    // A 24-character serial without a hyphen gains one after its eighth character to form the
    // UDID.
    EXPECT_STREQ(counters.ios->lastUdid, "00008110-000A1B2C3D4E5F60");
    EXPECT_STREQ(counters.ios->lastLabel, "Quorvex Tavrel");
    DeviceDetails actual = targets[0].details;
    expectOffset(actual, before, after, 10);
    DeviceDetails expected = phoneDetails();
    expected.battery = phoneBattery();
    EXPECT_EQ(actual, expected) << nlohmann::json(actual).dump();
    // Exactly one diagnostics relay is opened for the one phone.
    EXPECT_EQ(counters.ios->relaysMade, 1);
    EXPECT_GT(counters.plist->stringsGiven, 0);
    EXPECT_EQ(counters.plist->stringsGiven, counters.plist->stringsFreed);
    counters.expectAllReleased();
}

TEST(IosProbe, OtherValueKindsAndMissingParts) {
    const InProcess probe;
    FakeCounters counters(fakeImobiledevice("ios"));
    // This serial makes the fake answer with other plist value kinds and leave some parts out; its
    // clock runs 10 seconds behind, hence -10.
    std::vector<ProbeTarget> targets{apple("PHONE-VARIANT")};
    const time_t before = std::time(nullptr);
    probe.probe(targets);
    const time_t after = std::time(nullptr);

    DeviceDetails actual = targets[0].details;
    expectOffset(actual, before, after, -10);
    DeviceDetails expected;
    expected.platform = "ios";
    expected.state = ProbeState::Ok;
    expected.name = "Pad";
    // The fake gives no total capacity here, so only the free space is set.
    expected.storage = Storage{std::nullopt, 31500000000LL};
    Battery b;
    b.percent = 55;
    b.healthPercent = 87.5;
    b.designCapacityMah = 0.0;
    b.temperatureC = -512.0 / 100;
    b.currentA = 1200.0 / 1000;
    // A NaN and a real beyond 64 bits leave their fields unset.
    b.thermallyLimitedSeconds = -3;
    b.firstUsed = "2001-01-01";
    b.charging = true;
    expected.battery = b;
    EXPECT_EQ(actual, expected) << nlohmann::json(actual).dump();
    counters.expectAllReleased();
}

TEST(IosProbe, FailuresAndPartialAnswers) {
    const InProcess probe;
    FakeCounters counters(fakeImobiledevice("ios"));
    const std::string noConnection = "no connection to the device; is usbmuxd running?";
    const std::string untrusted = "the device has not trusted this computer";
    DeviceDetails emptyBattery = failed(ProbeState::Ok, "");
    emptyBattery.battery = Battery{};
    DeviceDetails registryOnly = failed(ProbeState::Ok, "");
    registryOnly.battery = Battery{};
    registryOnly.battery->percent = 55;
    registryOnly.battery->designCapacityMah = 0.0;
    DeviceDetails domainOnly = failed(ProbeState::Ok, "");
    domainOnly.battery = domainBattery();

    // Each serial makes the fake fail in its own way. Several negative handshake codes become
    // Untrusted and one becomes Locked. Other codes, 0 among them, stay Unavailable with the code
    // in the detail.
    const std::vector<std::pair<std::string, DeviceDetails>> cases{
        {"LOCKED", failed(ProbeState::Locked, "the device must be unlocked first")},
        {"UNTRUSTED", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-36", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-31", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-29", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-21", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-20", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-18", failed(ProbeState::Untrusted, untrusted)},
        {"HANDSHAKE-17", failed(ProbeState::Locked, "the device must be unlocked first")},
        {"HANDSHAKE-3", failed(ProbeState::Unavailable, "lockdown handshake failed (-3)")},
        {"HANDSHAKE-256", failed(ProbeState::Unavailable, "lockdown handshake failed (-256)")},
        {"HANDSHAKE0", failed(ProbeState::Unavailable, "lockdown handshake failed (0)")},
        {"NODEVICE0", failed(ProbeState::Unavailable, noConnection)},
        {"NOT-CONNECTED", failed(ProbeState::Unavailable, noConnection)},
        {"SILENT", failed(ProbeState::Unavailable, "")},
        {"EMPTYBATTERY", emptyBattery},
        {"REGISTRYONLY", registryOnly},
    };
    std::vector<ProbeTarget> targets;
    // Every key is distinct, so the check below also proves that targets keep their order and
    // their keys.
    for (const auto& c : cases) targets.push_back(apple(c.first, "key-" + c.first));
    probe.probe(targets);

    ASSERT_EQ(targets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // All cases are asked in one call, so one failing device must not change the answers of
        // the others.
        EXPECT_EQ(targets[i].key, "key-" + cases[i].first);
        EXPECT_TRUE(targets[i].probed);
        EXPECT_EQ(targets[i].details, cases[i].second)
            << cases[i].first << ": " << nlohmann::json(targets[i].details).dump();
    }
    counters.expectAllReleased();

    // Without the registry entry, the battery holds only what the battery domain said.
    for (const char* serial : {"NODIAG", "NOIOREG"}) {
        std::vector<ProbeTarget> one{apple(serial)};
        probe.probe(one);
        // Only the clock offset differs from phoneDetails, because the expected details leave it
        // unset.
        one[0].details.clockOffsetSeconds.reset();
        EXPECT_EQ(one[0].details, phoneDetails()) << serial;
    }
    counters.expectAllReleased();
}

// A device may send texts of any length and numbers of any size: texts are cut to
// 256 bytes without breaking a character, numbers beyond their field are unset.
TEST(IosProbe, HostileAnswersAreCutAndBounded) {
    const InProcess probe;
    FakeCounters counters(fakeImobiledevice("ios"));
    std::vector<ProbeTarget> targets{apple("HOSTILE")};
    probe.probe(targets);

    DeviceDetails expected = failed(ProbeState::Ok, "");
    expected.name = "A";
    for (int i = 0; i < 127; ++i) expected.name += "\xC3\xA9";  // 255 bytes: the next é would not fit
    // The cut counts bytes only: 256 control bytes are kept as they came.
    expected.model = std::string(256, '\x01');
    expected.modelNumber = std::string(256, 'm');
    expected.serialNumber = std::string(256, 'S');
    // 85 three-byte characters make 255 bytes; an 86th would reach 258, beyond the 256-byte limit.
    for (int i = 0; i < 85; ++i) expected.timeZone += "\xE2\x82\xAC";
    // Capacity 2^64-1 and free space 2^63 are no sizes; level 0xFFFFFFFF and 101 no
    // percentages; 0xFFFFFFFF and 2^31 no counts. The battery itself was answered.
    expected.battery = Battery{};
    EXPECT_EQ(targets[0].details, expected) << nlohmann::json(targets[0].details).dump().substr(0, 2000);
    counters.expectAllReleased();
}

TEST(IosProbe, LeavesOtherTargetsUntouched) {
    const InProcess probe;
    FakeCounters counters(fakeImobiledevice("ios"));
    auto marked = [](ProbeTarget t) {
        t.details.detail = "untouched";
        return t;
    };
    // Three kinds of target are skipped: an upper-case vendor id, an empty serial and a non-Apple
    // vendor. Each keeps its detail, shows Unsupported, and causes no device to be made.
    ProbeTarget upperCase = apple(kPhoneSerial);
    upperCase.vendorId = "05AC";
    ProbeTarget noSerial = apple("");
    ProbeTarget android = apple(kPhoneSerial);
    android.vendorId = "18d1";
    std::vector<ProbeTarget> targets{marked(upperCase), marked(noSerial), marked(android)};
    probe.probe(targets);
    for (const auto& t : targets) {
        EXPECT_EQ(t.details.detail, "untouched");
        EXPECT_EQ(t.details.state, ProbeState::Unsupported);
    }
    EXPECT_EQ(counters.ios->devicesMade, 0);

    std::vector<ProbeTarget> none;
    // An empty list is asked without error and stays empty.
    probe.probe(none);
    EXPECT_TRUE(none.empty());
}

TEST(IosProbe, UdidFromTheUsbSerial) {
    const InProcess probe;
    FakeCounters counters(fakeImobiledevice("ios"));
    // Every other form, whether hyphenated, one character short or long, or a 40-character hex
    // serial, is passed through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"00008110000A1B2C3D4E5F60", "00008110-000A1B2C3D4E5F60"},
        {"0000811-0000A1B2C3D4E5F60", "0000811-0000A1B2C3D4E5F60"},
        {"0000811-000A1B2C3D4E5F60", "0000811-000A1B2C3D4E5F60"},
        {"00008110000A1B2C3D4E5F6", "00008110000A1B2C3D4E5F6"},
        {"00008110000A1B2C3D4E5F601", "00008110000A1B2C3D4E5F601"},
        {"2b6f0cc904d137be2e1730235f5664094b831186", "2b6f0cc904d137be2e1730235f5664094b831186"},
    };
    for (const auto& [serial, udid] : cases) {
        std::vector<ProbeTarget> one{apple(serial)};
        probe.probe(one);
        EXPECT_STREQ(counters.ios->lastUdid, udid.c_str()) << serial;
    }
}

// Library variants: each lacks some functions.
struct VariantCase {
    const char* variant;
    bool available;
};

// The probe is returned through the out-parameter so that only its construction falls inside the
// stderr capture.
std::string constructionLog(IosProbe::LibraryNames names, std::unique_ptr<IosProbe>& probe) {
    testing::internal::CaptureStderr();
    probe = std::make_unique<IosProbe>(names);
    return testing::internal::GetCapturedStderr();
}

TEST(IosProbeLibraries, MissingRequiredFunctionsMakeItUnavailable) {
    IosProbe::LibraryNames missing;
    // A path with no library behind it, followed by two variants that each lack a required
    // function; all three log the same "not found" line.
    missing.imobiledevice = {fakeFolder("nowhere") + "/libimobiledevice-1.0.so.6"};
    IosProbe::LibraryNames noClientFree;
    noClientFree.imobiledevice = {fakeImobiledevice("ios-norequired")};
    IosProbe::LibraryNames noRealValue;
    noRealValue.imobiledevice = {fakeImobiledevice("ios-noreal")};

    for (const auto& names : {missing, noClientFree, noRealValue}) {
        std::unique_ptr<IosProbe> probe;
        const std::string log = constructionLog(names, probe);
        EXPECT_NE(log.find("INFO  iOS device details unavailable: libimobiledevice not found\n"), std::string::npos)
            << names.imobiledevice[0] << ": " << log;
        EXPECT_EQ(log.find("available through"), std::string::npos);
        EXPECT_FALSE(probe->available());
        std::vector<ProbeTarget> targets{apple(kPhoneSerial)};
        probe->probe(targets);
        // An unavailable probe leaves details exactly default-constructed, so nothing is reported
        // for the device.
        EXPECT_EQ(targets[0].details, DeviceDetails{});
    }
}

TEST(IosProbeLibraries, WithoutTheWholeDiagnosticsGroupTheRegistryIsSkipped) {
    IosProbe::LibraryNames names;
    // This variant lacks the diagnostics functions. The probe stays available but opens no relay,
    // so the battery carries only the domain fields.
    names.imobiledevice = {fakeImobiledevice("ios-nodiag")};
    std::unique_ptr<IosProbe> probe;
    const std::string log = constructionLog(names, probe);
    EXPECT_NE(log.find("available through " + names.imobiledevice[0] + "\n"), std::string::npos) << log;
    ASSERT_TRUE(probe->available());
    const InProcess asker(names);
    FakeCounters counters(names.imobiledevice[0]);
    std::vector<ProbeTarget> targets{apple(kPhoneSerial)};
    asker.probe(targets);
    targets[0].details.clockOffsetSeconds.reset();
    EXPECT_EQ(targets[0].details, phoneDetails());
    EXPECT_EQ(counters.ios->relaysMade, 0);
    counters.expectAllReleased();
}

TEST(IosProbeLibraries, WithoutPlistMemFreeTextsAreFreedPlainly) {
    IosProbe::LibraryNames names;
    names.imobiledevice = {fakeImobiledevice("ios-nomemfree")};
    const InProcess probe(names);
    // ok reports that loading found everything the probe needs.
    ASSERT_TRUE(probe.library->ok);
    FakeCounters counters(names.imobiledevice[0]);
    std::vector<ProbeTarget> targets{apple(kPhoneSerial)};
    probe.probe(targets);
    EXPECT_EQ(targets[0].details.name, "Anna's iPhone");
    EXPECT_EQ(targets[0].details.identifiers->wifiMac, "aa:bb:cc:dd:ee:ff");
    EXPECT_GT(counters.plist->stringsGiven, 0);
    // Texts are still given out but are never returned through the fake's free function, and
    // expectAllReleased still finds no bad frees.
    EXPECT_EQ(counters.plist->stringsFreed, 0);
    counters.expectAllReleased();
}

// With two libplist versions installed, the one found by name may not be the one
// libimobiledevice made its nodes with; the probe uses libimobiledevice's own.
TEST(IosProbeLibraries, PlistComesFromLibimobiledevicesOwnDependency) {
    const std::string otherPlist = fakeFolder("ios-nomemfree") + "/libplist-2.0.so.4";
    IosProbe::LibraryNames names;
    names.imobiledevice = {fakeImobiledevice("ios")};
    names.plist = {otherPlist};
    const InProcess probe(names);
    ASSERT_TRUE(probe.library->ok);
    void* other = dlopen(otherPlist.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(other, nullptr);
    if (other) dlclose(other);

    FakeCounters counters(names.imobiledevice[0]);
    std::vector<ProbeTarget> targets{apple(kPhoneSerial)};
    probe.probe(targets);
    EXPECT_EQ(targets[0].details.name, "Anna's iPhone");
    // Texts went back through the libplist that libimobiledevice itself loaded, so given and freed
    // counts match.
    EXPECT_EQ(counters.plist->stringsGiven, counters.plist->stringsFreed);
    counters.expectAllReleased();
}

}  // namespace
}  // namespace tavrel::devices
