// Docks plugged into a fixture USB tree with simulated consoles, watched through
// the real tavrel binary: what clients see as docks come, stream, fail and go.
#include "support/DockWaits.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavtest;
using nlohmann::json;

namespace {

// Each test gets its own temporary directory and fixture USB tree, and only the devices it plugs;
// the service is started after the docks so its first scan already sees them.
class DocksE2E : public ::testing::Test {
protected:
    // Declared before usb on purpose: members are built in declaration order, and usb is built
    // from dir.path().
    TempDir dir{"tvd"};
    UsbTree usb{dir.path()};

    // The simulated console is created on its tty under devRoot first, and only then does the tree
    // list the dock, so the port node exists when the service looks for it. The caller owns the
    // returned simulator for the rest of the test.
    std::unique_ptr<DockSim> plugDock(int bus, const std::string& path, const std::string& serial,
                                      const std::string& tty, int ports = 4) {
        auto sim = std::make_unique<DockSim>((usb.devRoot() / tty).string(), ports);
        usb.addDock(bus, path, serial, tty);
        return sim;
    }

    // The service gets only the tree's environment, so it reads this fixture's device and sysfs
    // roots rather than the machine's.
    std::unique_ptr<Tavrel> startTavrel() {
        Tavrel::Options options;
        options.env = usb.env();
        return std::make_unique<Tavrel>(options);
    }

    // The absolute node path as the service reports it in "address" and "tty".
    std::string tty(const std::string& name) const { return (usb.devRoot() / name).string(); }

    // Methods of the notifications queued so far, "dock.status" left out.
    static std::vector<std::string> methods(RpcClient& client) {
        // takeNotifications empties the client's queue, so a later call only sees what arrived
        // afterwards.
        std::vector<std::string> names;
        for (const auto& n : client.takeNotifications())
            if (n["method"] != "dock.status") names.push_back(n["method"].get<std::string>());
        return names;
    }
};

using Names = std::vector<std::string>;

}  // namespace

// Dock A has 2 ports and dock B the default 4; every new session must begin with the console
// command "bd".
TEST_F(DocksE2E, ListsTwoDocksExactly) {
    auto a = plugDock(1, "2", "FTA1", "ttyUSB0", 2);
    auto b = plugDock(1, "3", "FTB2", "ttyUSB1");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    ASSERT_TRUE(waitNamed(*client, "FTB2"));
    for (const auto& sim : {a.get(), b.get()}) EXPECT_EQ(sim->commands().at(0), "bd");

    const json list = client->result("docks.list");
    ASSERT_EQ(list["docks"].size(), 2u);
    // The whole first dock is compared as text: nlohmann's dump writes object keys in sorted
    // order, so the expected string keeps them alphabetical.
    std::string expected =
        R"({"bootloader":false,"config":{"address":"@TTY@","name":"Desk dock","portMap":[1,2],"portMode":"charge","portModes":["charge","charge"],"transport":"usb","updateIntervalSeconds":1},"control":{"path":"2.4","productId":"6001","serialNumber":"FTA1","tty":"@TTY@","vendorId":"0403"},"firmware":{"available":null,"bootloader":"1.1","history":[],"installed":{"installedAt":null,"version":"2.4.1"},"update":{"percent":0,"state":"idle"}},"hardwareId":"1020","hubs":[{"index":1,"path":"2","ports":[{"hub":2,"port":1,"role":"hub"},{"hub":3,"port":2,"role":"hub"},{"port":4,"role":"control"}],"productId":"2514","vendorId":"0424"},{"index":2,"path":"2.1","ports":[],"productId":"2514","vendorId":"0424"},{"index":3,"path":"2.2","ports":[],"productId":"2514","vendorId":"0424"}],"id":"FTA1","manufacturer":"Quorvex Inc.","model":"CK10","product":"Casklet 16","responding":true,"serial":{"error":null,"state":"open"},"serialNumber":"0042","source":"usb","status":{"environment":{"busVoltageFlags":null,"busVoltageMaxV":5.12,"busVoltageMinV":5.01,"busVoltageV":5.08,"temperatureC":31.5,"temperatureFlags":null,"temperatureMaxC":33.5,"temperatureMinC":24.0},"hostAttached":true,"link":{"detail":"USB serial","online":true,"transport":"usb"},"ports":[{"connector":null,"currentA":0.0,"device":null,"energyWh":null,"fault":null,"finishedSeconds":null,"maxPowerW":27.0,"port":1,"powerDelivery":true,"sessionSeconds":null,"state":"standby"},{"connector":null,"currentA":0.0,"device":null,"energyWh":null,"fault":null,"finishedSeconds":null,"maxPowerW":27.0,"port":2,"powerDelivery":true,"sessionSeconds":null,"state":"standby"}],"syncingPorts":0,"uptimeSeconds":5000},"usb":{"bus":1,"path":"2"}})";
    // The tty path depends on the temporary directory, so each "@TTY@" (address and tty, two in
    // all) is replaced; each search starts again from the beginning after a replacement.
    for (auto at = expected.find("@TTY@"); at != std::string::npos; at = expected.find("@TTY@"))
        expected.replace(at, 5, tty("ttyUSB0"));
    EXPECT_EQ(list["docks"][0].dump(), expected);
    EXPECT_EQ(list["docks"][1]["id"], "FTB2");
    EXPECT_EQ(list["docks"][1]["serial"], json::parse(R"({"error":null,"state":"open"})"));
    // Dock B kept the default of 4 ports.
    EXPECT_EQ(list["docks"][1]["status"]["ports"].size(), 4u);
}

TEST_F(DocksE2E, UnplugAndReplug) {
    auto a = plugDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    // Startup notifications are dropped so the waits below only match what the unplug causes.
    client->takeNotifications();

    // The tree entry goes, and the console too, as when the whole dock is pulled.
    usb.remove("1-2");
    a->unplug();
    auto removed = client->waitNotification("dock.removed", 5s);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["params"], json::parse(R"({"dockId":"FTA1"})"));
    EXPECT_EQ(client->result("docks.list"), json::parse(R"({"docks":[]})"));
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  Dock FTA1 removed\n"));

    // Commands counted now are skipped by waitForCommand, so only a "bd" sent after the replug
    // counts.
    const size_t before = a->commands().size();
    a->plug();
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto added = client->waitNotification("dock.added", 5s);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["params"]["dock"]["id"], "FTA1");
    EXPECT_EQ((*added)["params"]["dock"]["serial"]["state"], "open");
    // The port is opened again and the session starts over.
    EXPECT_TRUE(a->waitForCommand("bd", 5s, before));
    EXPECT_TRUE(waitNamed(*client, "FTA1"));
}

TEST_F(DocksE2E, BootloaderModeAndBackKeepTheId) {
    // In normal mode a dock is named by its hubs' serial number; in bootloader mode its
    // hubs carry no strings and only the serial adapter names it.
    UsbTree::DockOptions normal;
    normal.hubSerial = "HUB-A1";
    auto a = std::make_unique<DockSim>(tty("ttyUSB0"));
    usb.addDock(1, "2", "FTA1", "ttyUSB0", normal);
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "HUB-A1")) << tavrel->process().err();
    ASSERT_TRUE(waitNamingAnnounced(*client));

    // The dock leaves and comes back in one step, as the service would see it after a
    // fast re-enumeration; the fixture's many file changes must not be scanned half done.
    ASSERT_TRUE(tavrel->process().pause());
    // With the service paused, the removal and the bootloader listing land as one change at the
    // same bus and device.
    usb.remove("1-2");
    usb.addBootloaderDock(1, "5", "FTA1", "ttyUSB0");
    tavrel->process().resume();
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    // What went out before the service saw the dock go (a tick that fell due while it
    // was paused) is not in question here.
    client->takeNotifications();
    const json& dock = (*changed)["params"]["dock"];
    EXPECT_EQ(dock["id"], "HUB-A1");
    EXPECT_EQ(dock["bootloader"], true);
    EXPECT_EQ(dock["usb"], json::parse(R"({"bus":1,"path":"5"})"));
    EXPECT_EQ(dock["serial"], json::parse(R"({"error":null,"state":"closed"})"));
    EXPECT_EQ(dock["status"], nullptr);
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  Dock HUB-A1 is in bootloader mode (seen as FTA1)\n"));
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  Dock HUB-A1: control port " + tty("ttyUSB0") + " closed\n"));
    // No session in bootloader mode: nothing frozen goes out, no removal, no addition.
    client->pump(2500ms);
    for (const auto& n : client->takeNotifications()) ADD_FAILURE() << n.dump();

    // Same baseline as before: only a "bd" sent after the return to normal mode counts.
    const size_t before = a->commands().size();
    ASSERT_TRUE(tavrel->process().pause());
    usb.remove("1-5");
    usb.addDock(1, "2", "FTA1", "ttyUSB0", normal);
    tavrel->process().resume();
    changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["params"]["dock"]["id"], "HUB-A1");
    EXPECT_EQ((*changed)["params"]["dock"]["bootloader"], false);
    EXPECT_TRUE(a->waitForCommand("bd", 5s, before)) << tavrel->process().err();
    EXPECT_TRUE(waitNamed(*client, "HUB-A1"));
    // dock.status is filtered out, so any other method here, added or removed, fails the test.
    for (const auto& name : methods(*client)) EXPECT_EQ(name, "dock.changed");
}

TEST_F(DocksE2E, FailingPortIsReportedAndRecovers) {
    // The tree keeps the dock throughout this test; only its terminal goes and comes back.
    auto a = plugDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    client->takeNotifications();

    // The terminal goes away while the USB tree still shows the dock.
    a->unplug();
    json failed;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Several dock.changed may arrive before the failure shows; each is checked until one has
    // serial state "error" or 5 s pass.
    while (failed.is_null() && std::chrono::steady_clock::now() < deadline) {
        auto changed = client->waitNotification("dock.changed", 5s);
        ASSERT_TRUE(changed);
        if ((*changed)["params"]["dock"]["serial"]["state"] == "error") failed = (*changed)["params"]["dock"];
    }
    ASSERT_FALSE(failed.is_null());
    EXPECT_TRUE(failed["serial"]["error"].is_string());
    EXPECT_TRUE(tavrel->process().waitForErr("WARN  Dock FTA1: control port failed: "));

    // Failing again and again is not worth more warnings.
    client->pump(3500ms);
    // The service keeps retrying during the 3.5 s pump, yet the failure is logged once and "cannot
    // open" at most once.
    EXPECT_EQ(tavrel->process().countErr("WARN  Dock FTA1: control port failed"), 1);
    EXPECT_LE(tavrel->process().countErr("WARN  Dock FTA1: cannot open"), 1);

    const size_t before = a->commands().size();
    // Timed from the plug, so the check below bounds how long the service takes to find the
    // terminal back.
    const auto plugged = std::chrono::steady_clock::now();
    a->plug();
    ASSERT_TRUE(a->waitForCommand("bd", 5s, before));
    EXPECT_LT(std::chrono::steady_clock::now() - plugged, 3500ms);
    json open;
    // Changes carrying other states may come first; the wait ends at the first "open".
    while (open.is_null()) {
        auto changed = client->waitNotification("dock.changed", 5s);
        ASSERT_TRUE(changed);
        if ((*changed)["params"]["dock"]["serial"]["state"] == "open") open = (*changed)["params"]["dock"];
    }
    EXPECT_EQ(open["serial"], json::parse(R"({"error":null,"state":"open"})"));
}

TEST_F(DocksE2E, StatusEverySecondAndEachEventOnce) {
    auto a = plugDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    client->takeNotifications();

    // The dock repeats its event ring on every record set; clients hear of each event once.
    a->addEvent({5100, "attach", 3});
    // At one status a second, 4.2 s holds about four; 3 to 5 allows for where the ticks fall.
    client->pump(4200ms);
    int statuses = 0;
    std::vector<json> events;
    for (const auto& n : client->takeNotifications()) {
        if (n["method"] == "dock.status") {
            ++statuses;
            EXPECT_EQ(n["params"]["dockId"], "FTA1");
            EXPECT_EQ(n["params"]["status"]["ports"].size(), 4u);
        }
        if (n["method"] == "dock.event") events.push_back(n["params"]);
    }
    EXPECT_GE(statuses, 3);
    EXPECT_LE(statuses, 5);
    // Repeated in several record sets yet announced once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["dockId"], "FTA1");
    EXPECT_EQ(events[0]["event"]["type"], "attach");
    EXPECT_EQ(events[0]["event"]["port"], 3);

    // The stored events list holds the same single event, not one copy per record set.
    auto stored = client->result("dock.events", {{"dockId", "FTA1"}});
    ASSERT_EQ(stored["events"].size(), 1u);
    EXPECT_EQ(stored["events"][0], events[0]["event"]);
    auto missing = client->call("dock.events", {{"dockId", "nope"}});
    // Unknown dock ids get the application error -32001 with a machine-readable reason.
    EXPECT_EQ((*missing)["error"],
              json::parse(R"({"code":-32001,"data":{"reason":"dock_not_found"},"message":"No dock with id nope"})"));
}

TEST_F(DocksE2E, ControlPortIsNotInheritedByChildren) {
    auto a = plugDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    // The service's open descriptors, as symlinks under /proc.
    const std::string fdDir = "/proc/" + std::to_string(tavrel->process().pid()) + "/fd";
    bool sawTty = false;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Only pseudo-terminal links are checked; rfind from position 0 is a prefix test.
        if (target.rfind("/dev/pts/", 0) != 0) continue;
        const std::string fd = entry.path().filename().string();
        // Descriptors 0 to 2 are skipped: the standard streams may be terminals too and are meant
        // to be inherited.
        if (std::stoi(fd) <= 2) continue;
        sawTty = true;
        const std::string info = readFile("/proc/" + std::to_string(tavrel->process().pid()) + "/fdinfo/" + fd);
        // fdinfo gives "flags:" as an octal number, hence base 8; 02000000 is Linux's
        // close-on-exec bit, without which a child such as the updater would keep the control port
        // open.
        const unsigned long flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
        EXPECT_TRUE(flags & 02000000) << "the control port " << target << " is inherited by children";
    }
    // Guards against a loop that checked nothing because no terminal was found open.
    EXPECT_TRUE(sawTty);
}
