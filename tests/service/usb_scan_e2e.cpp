// A USB tree that the service cannot read for a while, watched through the real tavrel
// binary: the docks it knows stay as they are until a scan reads the tree again.
#include "support/DockWaits.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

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
