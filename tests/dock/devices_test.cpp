// The phones and tablets on a dock's hubs: what the prober is asked about, the
// device view each session gets, and the registry showing answers on dock ports.
#include "dock/DockDevices.h"
#include "dock/DockManager.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/docksim/DockSim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using tavrel::DockManager;
using tavrel::devices::DeviceDetails;
using tavrel::devices::ProbeState;
using tavrel::devices::ProbeTarget;
using tavrel::usb::Device;
using tavrel::usb::Dock;
using tavrel::usb::Interface;
using tavrel::usb::Port;
using tavrel::usb::PortRole;
using nlohmann::json;
using tavtest::CapturedLog;

namespace {

// Builds a device with a fixed bus 3, address 17 and identity strings. The path is the key without
// its first two characters, so "3-1.2.1" gives "1.2.1".
Device phone(const std::string& key, const std::string& serial, std::vector<Interface> interfaces = {}) {
    Device device;
    device.key = key;
    device.bus = 3;
    device.address = 17;
    device.path = key.substr(2);
    device.vendorId = "05ac";
    device.productId = "12a8";
    device.manufacturer = "Apple Inc.";
    device.product = "iPhone";
    device.serialNumber = serial;
    device.interfaces = std::move(interfaces);
    return device;
}

// Puts a device on a Device-role port; otherPort below makes a port with a role and no device.
Port devicePort(int32_t number, Device device) {
    Port port;
    port.port = number;
    port.role = PortRole::Device;
    port.device = std::move(device);
    return port;
}

Port otherPort(int32_t number, PortRole role) {
    Port port;
    port.port = number;
    port.role = role;
    return port;
}

// Hub 1 with the inner hubs on ports 1, 2 and the control port on 4, as the
// simulated dock's board map has it: dock port i is hub 2 + (i-1)/4, port (i-1)%4+1.
Dock dockWith(std::vector<Port> hub2Ports, std::vector<Port> hub3Ports = {}, const std::string& tty = "") {
    // Top hub ports 1 and 2 point at hub indexes 2 and 3, and port 4 is the control port. The
    // caller's ports fill hubs 2 and 3.
    Dock dock;
    dock.id = "D1";
    dock.product = "Casklet 16";
    dock.bus = 3;
    dock.path = "1";
    tavrel::usb::Hub top;
    top.index = 1;
    top.ports = {otherPort(1, PortRole::Hub), otherPort(2, PortRole::Hub), otherPort(4, PortRole::Control)};
    top.ports[0].hub = 2;
    top.ports[1].hub = 3;
    tavrel::usb::Hub second;
    second.index = 2;
    second.ports = std::move(hub2Ports);
    tavrel::usb::Hub third;
    third.index = 3;
    third.ports = std::move(hub3Ports);
    dock.hubs = {top, second, third};
    // The tty is the path the registry uses to reach the control port. The registry tests pass the
    // simulated dock's pseudo-terminal here, and the pure view tests leave it empty.
    tavrel::usb::ControlPort control;
    control.tty = tty;
    control.device.key = "3-1.4";
    control.device.vendorId = "0403";
    control.device.productId = "6001";
    control.device.serialNumber = "FT1";
    control.device.interfaces = {Interface{"0.0", "ff", "ftdi"}};
    dock.control = control;
    return dock;
}

}  // namespace

// Interface class "06" marks a still-image interface, and it counts as claimed only when its
// driver is usbfs. When several still-image interfaces exist, the last one decides, and interfaces
// of other classes never change the claim.
TEST(AttachedTargets, StillImageInterfaceAndClaim) {
    struct Case {
        const char* what;
        std::vector<Interface> interfaces;
        bool stillImage;
        bool claimed;
    };
    const std::vector<Case> cases = {
        {"no interfaces", {}, false, false},
        {"vendor interfaces only, even held by usbfs", {{"1.0", "ff", "usbfs"}, {"1.1", "ff", ""}}, false, false},
        {"still-image, no driver", {{"4.0", "06", ""}, {"4.1", "ff", ""}}, true, false},
        {"still-image held by usbfs", {{"1.0", "06", "usbfs"}}, true, true},
        {"still-image held by another driver", {{"1.0", "06", "usb-storage"}}, true, false},
        {"the last still-image interface decides: free", {{"1.0", "06", "usbfs"}, {"1.1", "06", ""}}, true, false},
        {"the last still-image interface decides: held", {{"1.0", "06", ""}, {"1.1", "06", "usbfs"}}, true, true},
        {"a later vendor interface does not count", {{"1.0", "06", "usbfs"}, {"1.1", "ff", "ftdi"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProbeTarget target = tavrel::attached::targetFor(phone("3-1.2.1", "SER", c.interfaces));
        EXPECT_EQ(target.stillImageInterface, c.stillImage);
        EXPECT_EQ(target.interfaceClaimed, c.claimed);
    }
}

TEST(AttachedTargets, CopiesTheDeviceAndStartsBlank) {
    Device device = phone("3-1.2.1", "00008110000A1B2C3D4E5F60");
    device.product = "";
    // targetFor copies the identity fields. An empty product stays empty here, while deviceView
    // falls back to the manufacturer for its name.
    const ProbeTarget target = tavrel::attached::targetFor(device);
    EXPECT_EQ(target.key, "3-1.2.1");
    EXPECT_EQ(target.bus, 3);
    EXPECT_EQ(target.address, 17);
    EXPECT_EQ(target.vendorId, "05ac");
    EXPECT_EQ(target.productId, "12a8");
    EXPECT_EQ(target.serialNumber, "00008110000A1B2C3D4E5F60");
    EXPECT_EQ(target.product, "");  // never the manufacturer: it is part of the identity
    EXPECT_TRUE(target.probed);
    // The default details are compared through their JSON form.
    EXPECT_EQ(json(target.details), json(DeviceDetails{}));
}

// Only Device-role ports that hold a device become targets. A Hub-role port carrying a device is
// skipped, and so is a Device-role port with none. Hubs are walked in order, so hub 2's device
// comes before hub 3's.
TEST(AttachedTargets, OnlyDevicePortsInHubAndPortOrder) {
    Port hubWithDevice = otherPort(3, PortRole::Hub);
    hubWithDevice.device = phone("3-1.1.3", "NOTME");
    const Dock dock = dockWith({devicePort(2, phone("3-1.1.2", "B")), otherPort(1, PortRole::Empty),
                                otherPort(4, PortRole::Device), hubWithDevice},
                               {devicePort(1, phone("3-1.2.1", "C"))});
    // The pre-filled entry shows that collectTargets appends to the vector rather than replacing
    // it.
    std::vector<ProbeTarget> targets{ProbeTarget{}};
    targets[0].key = "earlier";
    tavrel::attached::collectTargets(dock, targets);
    std::vector<std::string> keys;
    for (const auto& t : targets) keys.push_back(t.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"earlier", "3-1.1.2", "3-1.2.1"}));
}

TEST(AttachedView, NamesSerialsAndDetails) {
    Device noProduct = phone("3-1.1.2", "");
    noProduct.product = "";
    Device nameless = phone("3-1.1.3", "S3");
    nameless.product = "";
    nameless.manufacturer = "";
    Port first = devicePort(4, phone("3-1.1.4", "FIRST"));
    Port later = devicePort(4, phone("3-1.1.9", "LATER"));
    // Ports 4 on hub 2 appear twice, so the view keeps one entry per hub and port and ends with 4
    // rather than 5.
    const Dock dock = dockWith(
        {devicePort(1, phone("3-1.1.1", "S1")), devicePort(2, noProduct), devicePort(3, nameless), first, later});

    DeviceDetails answer;
    answer.platform = "ios";
    answer.state = ProbeState::Ok;
    answer.name = "Anna's iPhone";
    std::vector<std::string> asked;
    // The callback is asked once for each device port, and only the first key gets details.
    const auto view = tavrel::attached::deviceView(dock, [&](const std::string& key) {
        asked.push_back(key);
        return key == "3-1.1.1" ? std::optional<DeviceDetails>(answer) : std::nullopt;
    });

    EXPECT_EQ(asked, (std::vector<std::string>{"3-1.1.1", "3-1.1.2", "3-1.1.3", "3-1.1.4", "3-1.1.9"}));
    ASSERT_EQ(view.size(), 4u);
    // The name is the product, else the manufacturer, else empty; "details" is null when the
    // callback has nothing.
    EXPECT_EQ(view.at({2, 1}).view, (json{{"name", "iPhone"}, {"serialNumber", "S1"}, {"details", json(answer)}}));
    EXPECT_EQ(view.at({2, 2}).view, (json{{"name", "Apple Inc."}, {"serialNumber", ""}, {"details", nullptr}}));
    EXPECT_EQ(view.at({2, 3}).view, (json{{"name", ""}, {"serialNumber", "S3"}, {"details", nullptr}}));
    // Of the two devices on port 4, the later one is the one kept.
    EXPECT_EQ(view.at({2, 4}).view["serialNumber"], "LATER");
}

// The registry with a simulated dock on a pseudo-terminal and a scripted probe.
namespace {

// Answers every Apple device with a name and a battery; counts its passes.
struct ProbeScript {
    // Guards asked, claimed and percent, which the probe thread and the test read and write.
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<bool> claimed;  // interfaceClaimed of each target asked
    int percent = 80;
    // Atomic because makeProbes bumps it on the prober's side while the test reads it without the
    // lock.
    std::atomic<int> made{0};
};

class ScriptedProbe : public tavrel::devices::DeviceProbe {
public:
    explicit ScriptedProbe(std::shared_ptr<ProbeScript> script) : script(std::move(script)) {}
    const char* name() const override { return "scripted"; }
    bool available() const override { return true; }
    // Each target is recorded first. Only targets with vendor id "05ac" get details, and the rest
    // are left as they came.
    void probe(std::vector<ProbeTarget>& targets) override {
        // The lock is held for the whole pass, so the test always sees complete passes.
        std::lock_guard lock(script->mutex);
        for (auto& target : targets) {
            script->asked.push_back(target.key);
            script->claimed.push_back(target.interfaceClaimed);
            if (target.vendorId != "05ac") continue;
            target.details.platform = "ios";
            target.details.state = ProbeState::Ok;
            target.details.name = "Anna's iPhone";
            target.details.battery.emplace();
            target.details.battery->percent = script->percent;
        }
    }

private:
    std::shared_ptr<ProbeScript> script;
};

class RegistryDevices : public ::testing::Test {
protected:
    RegistryDevices() {
        DockManager::Setup setup;
        // dock.status notifications keep only their status; every other method name is collected,
        // so a test can show an answer caused no other notification.
        setup.notify = [this](const std::string& method, const json& params) {
            if (method == "dock.status") {
                lastStatus = params["status"];
            } else {
                others.push_back(method);
            }
        };
        // The prober's timings are shortened so a test sees several passes within its timeouts.
        setup.prober.timings.firstAsk = 50ms;
        setup.prober.timings.wake = 20ms;
        setup.prober.timings.answered = 300ms;
        // Each probe holds the shared script, which stays alive for as long as the prober thread
        // uses it.
        setup.prober.makeProbes = [script = script] {
            ++script->made;
            std::vector<std::unique_ptr<tavrel::devices::DeviceProbe>> probes;
            probes.push_back(std::make_unique<ScriptedProbe>(script));
            return probes;
        };
        manager = std::make_unique<DockManager>(io, std::move(setup));
    }

    ~RegistryDevices() override {
        // Stopping first ends the prober before the manager, and the script it uses, go away.
        manager->stop();
        manager.reset();
    }

    // Runs the io_context in 5ms slices until done() holds. It restarts the context when it has
    // run out of work and sleeps 1ms when nothing ran, and returns false at the deadline.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (io.stopped()) io.restart();
            if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The device shown on a dock port in the latest "dock.status" (null when none).
    json deviceOn(int port) const {
        // Until the first dock.status arrives, lastStatus is not an object and no device is shown.
        if (!lastStatus.is_object()) return nullptr;
        for (const auto& element : lastStatus["ports"])
            if (element["port"] == port) return element["device"];
        return nullptr;
    }

    Dock scan(bool withPhone) const {
        std::vector<Port> hub3;
        // Hub 3 port 2 maps to dock port 6: 2 + (6-1)/4 = 3 and (6-1)%4+1 = 2.
        if (withPhone) hub3.push_back(devicePort(2, phone("3-1.2.2", "00008110000A1B2C3D4E5F60")));
        return dockWith({}, hub3, tty);
    }

    // The phone with a still-image interface, held by usbfs or free.
    Dock scanStillImage(bool held) const {
        // The one still-image interface's driver decides interfaceClaimed for this phone.
        Device device = phone("3-1.2.2", "00008110000A1B2C3D4E5F60", {Interface{"1.0", "06", held ? "usbfs" : ""}});
        return dockWith({}, {devicePort(2, device)}, tty);
    }

    size_t askedCount() {
        std::lock_guard lock(script->mutex);
        return script->asked.size();
    }

    CapturedLog log;
    // dir, tty and sim must stay in this order, since each is built from the one before it.
    tavtest::TempDir dir{"dv"};
    std::string tty = (dir / "ttyUSB0").string();
    tavtest::DockSim sim{tty, 8};
    asio::io_context io;
    std::shared_ptr<ProbeScript> script = std::make_shared<ProbeScript>();
    json lastStatus;
    std::vector<std::string> others;
    std::unique_ptr<DockManager> manager;
};

}  // namespace

TEST_F(RegistryDevices, DetailsOffShowsTheDeviceWithoutDetails) {
    manager->update({scan(true)});
    // Hub 3, port 2 is dock port 6.
    ASSERT_TRUE(runUntil([&] { return deviceOn(6).is_object(); }));
    EXPECT_EQ(deviceOn(6),
              json::parse(R"({"details":null,"name":"iPhone","serialNumber":"00008110000A1B2C3D4E5F60"})"));
    // The wait is longer than firstAsk, so a running prober would already have asked.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(script->made, 0);  // the prober never started
    EXPECT_TRUE(script->asked.empty());
}

TEST_F(RegistryDevices, AnswersReachThePortAndGoWithTheDevice) {
    manager->update({scan(true)});
    ASSERT_TRUE(runUntil([&] { return deviceOn(6).is_object(); }));
    others.clear();

    // Devices already known are asked about once details are switched on.
    manager->enableDeviceDetails();
    // The device was known before details were switched on, so the first pass must pick it up
    // without a new scan.
    ASSERT_TRUE(runUntil([&] { return deviceOn(6)["details"].is_object(); }));
    const json details = deviceOn(6)["details"];
    EXPECT_EQ(details["name"], "Anna's iPhone");
    EXPECT_EQ(details["state"], "ok");
    EXPECT_EQ(details["battery"]["percent"], 80);
    EXPECT_EQ(deviceOn(6)["name"], "iPhone");
    {
        std::lock_guard lock(script->mutex);
        ASSERT_FALSE(script->asked.empty());
        for (const auto& key : script->asked) EXPECT_EQ(key, "3-1.2.2");
    }
    // An answer is no change of the dock itself.
    EXPECT_EQ(others, std::vector<std::string>{});

    // Unplugged: gone from the port at the next scan.
    manager->update({scan(false)});
    // Waiting for an object status makes sure the null comes from a real status and not from the
    // start state.
    ASSERT_TRUE(runUntil([&] { return deviceOn(6).is_null() && lastStatus.is_object(); }));
    // The dock stays registered while its port is empty.
    EXPECT_FALSE(manager->find("D1") == nullptr);
}

TEST_F(RegistryDevices, ChangedAnswerShowsInTheNextStatus) {
    manager->enableDeviceDetails();
    manager->update({scan(true)});
    ASSERT_TRUE(runUntil([&] { return deviceOn(6)["details"].is_object(); }));
    others.clear();
    EXPECT_EQ(deviceOn(6)["details"]["battery"]["percent"], 80);
    {
        std::lock_guard lock(script->mutex);
        // Changed under the lock, so the next pass reports 81.
        script->percent = 81;
    }
    ASSERT_TRUE(runUntil([&] { return deviceOn(6)["details"]["battery"]["percent"] == 81; }));
    EXPECT_EQ(others, std::vector<std::string>{});

    // Stopped: the worker is gone and nobody is asked any more.
    manager->stop();
    // Snapshot of the passes made so far.
    const size_t asked = [&] {
        std::lock_guard lock(script->mutex);
        return script->asked.size();
    }();
    // The wait is longer than the answered interval, so a live worker would have asked again.
    std::this_thread::sleep_for(400ms);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->asked.size(), asked);
    // The probes are made once for the whole test.
    EXPECT_EQ(script->made, 1);
}

// The time a scan began reaches the prober: a claim seen by a scan that began
// before our own pass on the phone ended keeps the phone's last word.
TEST_F(RegistryDevices, ClaimOfAScanBegunBeforeOurPassKeepsTheLastWord) {
    manager->enableDeviceDetails();
    const auto scanBegan = std::chrono::steady_clock::now();
    // The first pass sees the phone's interface free.
    manager->update({scanStillImage(false)});
    ASSERT_TRUE(runUntil([&] { return askedCount() >= 1; }));
    // This scan sees the interface held, but it carries a start time from before the first pass
    // ended.
    manager->update({scanStillImage(true)}, scanBegan);
    ASSERT_TRUE(runUntil([&] { return askedCount() >= 2; }));
    std::lock_guard lock(script->mutex);
    EXPECT_FALSE(script->claimed.at(0));
    // The second pass still sees interfaceClaimed false, because a claim from such an older scan
    // does not override the phone's last word.
    EXPECT_FALSE(script->claimed.at(1));
}
