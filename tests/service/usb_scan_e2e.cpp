// A USB tree that the service cannot read for a while, watched through the real tavrel
// binary: the docks it knows stay as they are until a scan reads the tree again. One that
// it may read only in part finds its docks all the same.
#include "support/DockWaits.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tavtest;
using nlohmann::json;

namespace {

// Every notification queued so far except the per-second "dock.status".
std::vector<json> notificationsBesideStatus(RpcClient& client) {
    std::vector<json> kept;
    for (auto& n : client.takeNotifications())
        if (n["method"] != "dock.status") kept.push_back(std::move(n));
    return kept;
}

}  // namespace

TEST(UsbScanE2E, AnUnreadableTreeKeepsTheDocksUntilARetryReadsIt) {
    TempDir dir{"tvr"};
    UsbTree usb{dir.path()};
    DockSim sim((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    Tavrel::Options options;
    options.env = usb.env();
    options.verbose = true;  // the quiet retries show at debug level
    Tavrel tavrel(options);
    Process& service = tavrel.process();
    auto client = tavrel.client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << service.err();
    ASSERT_TRUE(waitNamingAnnounced(*client));
    const json known = client->result("docks.list");

    // The tree cannot be listed (as with no descriptor left) when a hotplug elsewhere
    // asks for a scan.
    usb.makeUnreadable("bus/usb/devices");
    writeFile(usb.devRoot() / "ttyUSB5", "");
    ASSERT_TRUE(service.waitForErr("WARN  Scanning the USB tree failed: cannot list " + usb.devicesDir().string() +
                                   ": " + std::strerror(ELOOP) + "; keeping the docks as they are and trying again\n"))
        << service.err();
    // Tried again soon, without a word more at the usual level.
    ASSERT_TRUE(service.waitForErr("DEBUG Scanning the USB tree failed again: cannot list ", 5s)) << service.err();
    json list = client->result("docks.list");
    ASSERT_EQ(list["docks"].size(), 1u) << list.dump();
    EXPECT_EQ(list["docks"][0]["id"], "FTA1");
    EXPECT_EQ(list["docks"][0]["serial"]["state"], "open");
    EXPECT_EQ(list["docks"][0]["usb"], known["docks"][0]["usb"]);
    EXPECT_EQ(list["docks"][0]["hubs"], known["docks"][0]["hubs"]);

    // Readable again without any hotplug: a retry finds the same dock and changes nothing.
    usb.restore("bus/usb/devices");
    ASSERT_TRUE(service.waitForErr("INFO  Scanning the USB tree works again\n", 20s)) << service.err();
    list = client->result("docks.list");
    ASSERT_EQ(list["docks"].size(), 1u) << list.dump();
    EXPECT_EQ(list["docks"][0]["serial"]["state"], "open");
    EXPECT_EQ(service.countErr("Scanning the USB tree failed: "), 1) << service.err();
    EXPECT_EQ(service.countErr("Dock FTA1 removed"), 0) << service.err();
    EXPECT_EQ(notificationsBesideStatus(*client), std::vector<json>{});
    // The console session went on: the dock was never opened a second time.
    const auto commands = sim.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "bd"), 1);

    // Hotplug works as before.
    usb.remove("1-2");
    auto removed = client->waitNotification("dock.removed", 5s);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["params"], json::parse(R"({"dockId":"FTA1"})"));
    EXPECT_EQ(tavrel.stop(), 0);
}

TEST(UsbScanE2E, AnAttributeOnlyRootMayReadDoesNotHideTheDocksFromAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
    namespace fs = std::filesystem;
    TempDir dir{"tvu"};
    // The service runs as nobody (uid 65534): it passes through to the tree and the device
    // nodes, and has a folder of its own for the socket.
    fs::permissions(dir.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    UsbTree usb{dir.path()};
    DockSim sim((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                    fs::perms::others_read | fs::perms::others_write;
    fs::permissions(usb.devRoot() / "ttyUSB0", rw, fs::perm_options::replace);  // the pty behind the link
    // Another device whose serial number only root may read.
    usb.addDevice(3, "2", UsbTree::iosPhone("00008101A1B2"));
    usb.makeOwnerOnly("bus/usb/devices/3-2/serial");
    const fs::path run = dir / "run";
    fs::create_directory(run);
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    const std::string socket = (run / "api.sock").string();

    Process service("/usr/bin/setpriv", {{"--reuid=65534", "--regid=65534", "--clear-groups", TAVREL_BINARY, "--socket",
                                          socket, "--no-history", "--no-device-details"},
                                         usb.env(),
                                         false});
    ASSERT_TRUE(service.waitForErr("INFO  Listening on " + socket + "\n")) << service.err();
    std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Uid:", 0) != 0) {}
    EXPECT_EQ(line.substr(0, 10), "Uid:\t65534") << "runs as nobody";

    RpcClient client;
    ASSERT_TRUE(client.connectAndHello(socket));
    EXPECT_TRUE(waitNamed(client, "FTA1")) << service.err();
    EXPECT_EQ(service.countErr("Scanning the USB tree failed"), 0) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}
