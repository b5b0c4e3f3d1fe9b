// The dock registry's merge of scans, on hand-made scans: ids kept across modes,
// the order of notifications, and ports opened and closed as docks come and go.
#include "dock/DockManager.h"
#include "support/CapturedLog.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using tavrel::DockManager;
using tavrel::usb::Dock;
using nlohmann::json;
using tavtest::CapturedLog;

namespace {

// A dock as a scan describes it; tty "" means no control node was found.
Dock makeDock(const std::string& id, const std::string& adapterSerial, const std::string& tty = "",
              bool bootloader = false, const std::string& path = "1") {
    Dock dock;
    dock.id = id;
    dock.bootloader = bootloader;
    dock.product = bootloader ? "" : "Casklet 16";
    dock.bus = 3;
    dock.path = path;
    tavrel::usb::ControlPort control;
    control.tty = tty;
    control.device.bus = 3;
    control.device.path = path + ".4";
    control.device.vendorId = "0403";
    control.device.productId = "6001";
    control.device.serialNumber = adapterSerial;
    dock.control = control;
    return dock;
}

struct Sent {
    std::string method;
    json params;
};

// A registry set up to keep every notification it sends.
DockManager::Setup recordingInto(std::vector<Sent>& sent) {
    DockManager::Setup setup;
    setup.notify = [&sent](const std::string& m, const json& p) { sent.push_back({m, p}); };
    return setup;
}

class MergeTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::vector<Sent> sent;
    DockManager manager{io, recordingInto(sent)};
    CapturedLog log;

    // "dock.added:A" and the like, in order, then forgets them.
    std::vector<std::string> takeSent() {
        std::vector<std::string> names;
        for (const auto& s : sent) {
            const json& p = s.params;
            names.push_back(s.method + ":" +
                            (p.contains("dock") ? p["dock"]["id"].get<std::string>() : p["dockId"].get<std::string>()));
        }
        sent.clear();
        return names;
    }
    // The ids the registry lists, in its order.
    std::vector<std::string> ids() const {
        const json listed = manager.list();
        std::vector<std::string> list;
        for (const auto& dock : listed["docks"]) list.push_back(dock["id"].get<std::string>());
        return list;
    }
    tavrel::AttachedDock::ForTests seam(const std::string& id) const { return {*manager.find(id)}; }
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(MergeTest, AddsRemovesAndChangesInOrder) {
    manager.update({makeDock("B", "SB"), makeDock("A", "SA")});
    EXPECT_EQ(takeSent(), (Names{"dock.added:A", "dock.added:B"}));
    EXPECT_NE(log.take().find("INFO  Dock A (Casklet 16) found at USB 3-1\n"), std::string::npos);

    // The same scan again: nothing sent, nothing logged.
    manager.update({makeDock("A", "SA"), makeDock("B", "SB")});
    EXPECT_EQ(takeSent(), Names{});
    EXPECT_EQ(log.take(), "");

    // Removals come first, then additions and changes in id order.
    auto changedA = makeDock("A", "SA");
    changedA.manufacturer = "Quorvex";
    manager.update({makeDock("C", "SC"), changedA});
    EXPECT_EQ(takeSent(), (Names{"dock.removed:B", "dock.changed:A", "dock.added:C"}));
    EXPECT_NE(log.take().find("INFO  Dock B removed\n"), std::string::npos);

    manager.update({});
    EXPECT_EQ(takeSent(), (Names{"dock.removed:A", "dock.removed:C"}));
    EXPECT_EQ(manager.list(), json::parse(R"({"docks":[]})"));
}

TEST_F(MergeTest, DockObjectWithoutSession) {
    manager.update({makeDock("A", "SA")});
    ASSERT_EQ(sent.size(), 1u);
    const json& dock = sent[0].params["dock"];
    EXPECT_EQ(dock["source"], "usb");
    EXPECT_EQ(dock["model"], nullptr);
    EXPECT_EQ(dock["hardwareId"], nullptr);
    EXPECT_EQ(dock["config"], nullptr);
    EXPECT_EQ(dock["firmware"], nullptr);
    EXPECT_EQ(dock["status"], nullptr);
    EXPECT_EQ(dock["responding"], true);
    EXPECT_EQ(dock["serial"], json::parse(R"({"error":null,"state":"unavailable"})"));
    EXPECT_EQ(manager.list()["docks"][0], dock);
}

TEST_F(MergeTest, DockKeepsItsIdAcrossModes) {
    manager.update({makeDock("A", "S1")});
    takeSent();
    log.take();

    manager.update({makeDock("S1@3-2", "S1", "", true, "2")});
    auto names = takeSent();
    EXPECT_EQ(names, (Names{"dock.changed:A"}));
    EXPECT_EQ(sent.size(), 0u);
    ASSERT_NE(manager.find("A"), nullptr);
    EXPECT_EQ(manager.find("A")->usb().bootloader, true);
    EXPECT_EQ(seam("A").serialState(), tavrel::SerialState::Closed);
    EXPECT_NE(log.take().find("INFO  Dock A is in bootloader mode (seen as S1@3-2)\n"), std::string::npos);

    manager.update({makeDock("A2", "S1")});
    EXPECT_EQ(takeSent(), (Names{"dock.changed:A"}));
    EXPECT_NE(log.take().find("INFO  Dock A is back (seen as A2)\n"), std::string::npos);
}

// A scan that reads the tree while a dock re-enumerates can see one dock as two: an
// inner hub of its new tree as a dock of its own with the dock's id, and its old top
// hub with the adapter under a location id. The next whole scan must give the dock
// back its own entry, not hand its id to the leftover.
TEST_F(MergeTest, AScanReadWhileTheTreeChangedLeavesNoLastingTrace) {
    manager.update({makeDock("FTL02", "FTL02", "", false, "3")});
    Dock innerHub;
    innerHub.id = "FTL02";
    innerHub.product = "Casklet 16";
    innerHub.bus = 3;
    innerHub.path = "3.1";
    manager.update({innerHub, makeDock("unknown@3-3", "FTL02", "", true, "3")});
    takeSent();
    log.take();

    manager.update({makeDock("FTL02", "FTL02", "", false, "3")});
    EXPECT_EQ(ids(), std::vector<std::string>{"FTL02"});
    ASSERT_NE(manager.find("FTL02"), nullptr);
    ASSERT_TRUE(manager.find("FTL02")->usb().control);
    EXPECT_EQ(manager.find("FTL02")->usb().path, "3");
    EXPECT_EQ(takeSent(), (Names{"dock.removed:unknown@3-3", "dock.changed:FTL02"}));
    EXPECT_EQ(log.take().find(" is back "), std::string::npos);
}

TEST_F(MergeTest, EmptyAdapterSerialCannotKeepItsId) {
    manager.update({makeDock("A", "")});
    takeSent();
    manager.update({makeDock("B", "", "", true)});
    EXPECT_EQ(takeSent(), (Names{"dock.removed:A", "dock.added:B"}));
}

TEST_F(MergeTest, CloneAdapterSerialsNeverTakeAnotherDocksId) {
    // Two docks whose adapters share a serial number: each keeps its own id.
    manager.update({makeDock("S@3-1", "S", "", false, "1"), makeDock("S@3-2", "S", "", false, "2")});
    EXPECT_EQ(takeSent(), (Names{"dock.added:S@3-1", "dock.added:S@3-2"}));
    manager.update({makeDock("S@3-1", "S", "", false, "1"), makeDock("S@3-2", "S", "", false, "2")});
    EXPECT_EQ(takeSent(), Names{});
    EXPECT_EQ(ids().size(), 2u);

    // One of them re-enumerates: which registry entry it was is not knowable.
    manager.update({makeDock("S@3-1", "S", "", false, "1"), makeDock("S@3-5", "S", "", true, "5")});
    EXPECT_EQ(takeSent(), (Names{"dock.removed:S@3-2", "dock.added:S@3-5"}));
}

TEST_F(MergeTest, FirstOfTwoDocksWithOneIdWins) {
    auto first = makeDock("A", "SA");
    first.manufacturer = "first";
    auto second = makeDock("A", "SB");
    second.manufacturer = "second";
    manager.update({first, second});
    ASSERT_EQ(ids().size(), 1u);
    EXPECT_EQ(manager.find("A")->usb().manufacturer, "first");
}

TEST_F(MergeTest, EmptyProductIsLoggedEmpty) {
    auto dock = makeDock("A", "SA");
    dock.product = "";
    manager.update({dock});
    EXPECT_NE(log.take().find("INFO  Dock A () found at USB 3-1\n"), std::string::npos);
}

TEST_F(MergeTest, UsbTextsAreEscapedInLogLines) {
    auto forged = makeDock("DS\x1b]0;pwned\x07X", "SA");
    forged.product = "Casklet 16\nINFO  forged";
    manager.update({forged});
    const std::string text = log.take();
    EXPECT_NE(text.find("INFO  Dock DS\\x1b]0;pwned\\x07X (Casklet 16\\nINFO  forged) found at USB 3-1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos);
}

TEST_F(MergeTest, ADockWithATakenIdIsNotDroppedSilently) {
    manager.update({makeDock("A", "SA"), makeDock("A", "SB", "", false, "2")});
    EXPECT_NE(log.take().find("WARN  Dock A at USB 3-2 has the id of another dock; ignored\n"), std::string::npos);
}

TEST_F(MergeTest, BootloaderModeEndsALeftoverSession) {
    tavtest::TempDir dir;
    tavtest::Pty pty((dir.path() / "ttyUSB0").string());
    manager.update({makeDock("A", "S1", pty.linkPath())});
    ASSERT_TRUE(manager.find("A")->session());
    EXPECT_EQ(seam("A").serialState(), tavrel::SerialState::Open);
    takeSent();

    // The dock reappears in bootloader mode on the same node: no console, no session.
    manager.update({makeDock("A", "S1", pty.linkPath(), true)});
    EXPECT_FALSE(manager.find("A")->session());
    EXPECT_FALSE(manager.find("A")->link());
    EXPECT_EQ(seam("A").serialState(), tavrel::SerialState::Closed);
    EXPECT_EQ(takeSent(), (Names{"dock.changed:A"}));
    EXPECT_NE(log.take().find("INFO  Dock A: control port " + pty.linkPath() + " closed\n"), std::string::npos);
}

TEST_F(MergeTest, PortThatCannotOpenWarnsOncePerError) {
    tavtest::TempDir dir;
    const std::string missing = (dir.path() / "ttyUSB9").string();
    manager.update({makeDock("A", "S1", missing)});
    EXPECT_EQ(seam("A").serialState(), tavrel::SerialState::Error);
    EXPECT_EQ(seam("A").serialError(), "No such file or directory");
    const std::string first = log.take();
    EXPECT_NE(first.find("WARN  Dock A: cannot open " + missing + ": No such file or directory\n"), std::string::npos);
    // A later scan tries again quietly.
    manager.update({makeDock("A", "S1", missing)});
    EXPECT_EQ(log.take(), "");
}
