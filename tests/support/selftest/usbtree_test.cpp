// The fixture USB trees checked on their own: what every end-to-end test builds on.
#include "support/TempDir.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavtest::UsbTree;

TEST(UsbTreeFixture, PlugsAndUnplugsWholeSubtreesOnly) {
    tavtest::TempDir dir;
    UsbTree tree(dir.path());
    // addDock returns the device names it made: the hub and its children .1, .2 and .4.
    EXPECT_EQ(tree.addDock(1, "2", "FTA", "ttyUSB0"), (std::vector<std::string>{"1-2", "1-2.1", "1-2.2", "1-2.4"}));
    // A dock at "20" checks that removing "1-2" leaves "1-20" alone despite the shared prefix.
    tree.addDock(1, "20", "FTB", "ttyUSB1");
    tree.addDevice(1, "2.1.3", UsbTree::iosPhone("P"));
    EXPECT_THROW(tree.addDevice(1, "2.1.3", UsbTree::iosPhone("P")), std::exception);

    tree.remove("1-2");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tree.devicesDir()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The root hub usb1 stays, and so does the whole second dock.
    EXPECT_EQ(left, (std::vector<std::string>{"1-20", "1-20.1", "1-20.2", "1-20.4", "usb1"}));
    EXPECT_TRUE(fs::is_empty(tree.root() / ".staging"));
    EXPECT_FALSE(fs::exists(tree.devRoot() / "ttyUSB1"));  // device nodes are the simulator's

    const auto env = tree.env();
    EXPECT_EQ(env.at("TAVREL_SYSFS_ROOT"), tree.sysRoot().string());
    EXPECT_EQ(env.at("TAVREL_DEV_ROOT"), tree.devRoot().string());
}

TEST(UsbTreeFixture, UnreadableUnderItsOwnNameUntilRestored) {
    tavtest::TempDir dir;
    UsbTree tree(dir.path());
    tree.addDock(1, "2", "FTA", "ttyUSB0");
    for (const fs::path relative : {"bus/usb/devices", "bus/usb/devices/1-2/idVendor"}) {
        SCOPED_TRACE(relative.string());
        const fs::path at = tree.sysRoot() / relative;
        // The path is replaced by a symlink loop, so lookups fail with too many link levels even
        // for root.
        tree.makeUnreadable(relative);
        std::error_code ec;
        EXPECT_EQ(fs::status(at, ec).type(), fs::file_type::none);  // even root cannot follow a loop
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
        EXPECT_TRUE(fs::is_symlink(at));
        tree.restore(relative);
        EXPECT_FALSE(fs::is_symlink(at));
        EXPECT_TRUE(fs::exists(tree.devicesDir() / "1-2" / "idVendor"));
        EXPECT_TRUE(fs::is_empty(tree.root() / ".staging"));
    }
    // Restoring a path that is not currently unreadable throws.
    EXPECT_THROW(tree.restore("bus/usb/devices"), std::exception);
}

}  // namespace
