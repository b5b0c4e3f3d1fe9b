/*
 * Exercises SysfsRegistry against fake sysfs and dev trees that UsbTree writes into a temporary
 * folder. The fixture reads single devices back through readWith to pin how raw attribute texts
 * are normalised. The free tests cover calloutDevice, scanDocks over whole docks, how absent
 * entries differ from unreadable ones, and rootsFromEnvironment. Cases that need fewer descriptors
 * or another user's rights run the scan in a forked child through scanOutcomeInChild, so this
 * process keeps its own limits and identity.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/TempDir.h"
#include "support/usb/UsbTree.h"
#include "usb/Registry.h"
#include "usb/Scan.h"

namespace tavrel::usb {
namespace {

namespace fs = std::filesystem;
using tavtest::UsbTree;

// Each test gets a new temporary folder, a tree in it, and a registry rooted at the tree's sys and
// dev folders. The members are declared in that order because each one is built from the one
// before.
class SysfsRegistryTest : public ::testing::Test {
protected:
    tavtest::TempDir dir;
    UsbTree tree{dir.path()};
    SysfsRegistry registry{tree.sysRoot(), tree.devRoot()};

    // The one record of the device at bus 1, path 5, written with these raw attribute texts.
    Device readWith(const std::map<std::string, std::string>& raw, const std::vector<std::string>& missing = {}) {
        UsbTree::Device device;
        device.rawAttributes = raw;
        const std::string name = tree.addDevice(1, "5", device);
        for (const auto& file : missing) fs::remove(tree.devicesDir() / name / file);
        fs::remove_all(tree.devicesDir() / "usb1");  // only the device under test is left
        Device found;
        int count = 0;
        for (const auto& device : registry.devices()) {
            found = device;
            ++count;
        }
        tree.remove(name);
        // Checked here so that every caller also fails when the tree gives more or fewer than one
        // device.
        EXPECT_EQ(count, 1);
        return found;
    }
};

TEST_F(SysfsRegistryTest, IdsAndClassAsFixedWidthHex) {
    struct Case {
        const char* file;
        const char* raw;
        const char* expected;
    };
    // Ids come out as four lowercase hex digits and the class as two. Short values are zero-padded
    // (403 to 0403, 9 to 09), longer ones keep their low digits (1ABCD to abcd), and text that is
    // not plain hex, a sign, or an empty line gives an empty string.
    const Case cases[] = {
        {"idVendor", "0403\n", "0403"},  {"idVendor", "403", "0403"},    {"idVendor", "1ABCD\n", "abcd"},
        {"idVendor", "xyz\n", ""},       {"idVendor", "\n", ""},         {"idProduct", "6001\n", "6001"},
        {"idProduct", "-1\n", ""},       {"bDeviceClass", "09\n", "09"}, {"bDeviceClass", "9", "09"},
        {"bDeviceClass", "1ff\n", "ff"}, {"bDeviceClass", "hub\n", ""},
    };
    for (const auto& c : cases) {
        const Device d = readWith({{c.file, c.raw}});
        // Picks the field that the case's file fills.
        const std::string& value = std::string(c.file) == "idVendor"    ? d.vendorId
                                   : std::string(c.file) == "idProduct" ? d.productId
                                                                        : d.deviceClass;
        EXPECT_EQ(value, c.expected) << c.file << " " << c.raw;
    }
    // Missing files give empty strings, just as bad texts do.
    const Device none = readWith({}, {"idVendor", "idProduct", "bDeviceClass"});
    EXPECT_EQ(none.vendorId, "");
    EXPECT_EQ(none.productId, "");
    EXPECT_EQ(none.deviceClass, "");
}

TEST_F(SysfsRegistryTest, SpeedBusAddressAndPath) {
    // Only the listed speeds are accepted; 20000, a decimal form of 480, a word and empty text all
    // give 0.
    const std::pair<const char*, double> speeds[] = {
        {"1.5\n", 1.5}, {"12\n", 12},   {"480\n", 480}, {"5000\n", 5000}, {"10000\n", 10000},
        {"20000\n", 0}, {"480.0\n", 0}, {"fast\n", 0},  {"", 0},
    };
    for (const auto& [raw, mbps] : speeds) EXPECT_EQ(readWith({{"speed", raw}}).speedMbps, mbps) << raw;
    EXPECT_EQ(readWith({}, {"speed"}).speedMbps, 0);

    // A path must be numbers joined by single dots, with no empty, leading, trailing or foreign
    // parts. 0 also gives an empty path.
    const std::pair<const char*, const char*> paths[] = {
        {"1.4.2\n", "1.4.2"}, {"10.3\n", "10.3"}, {"0\n", ""}, {"1..2\n", ""}, {"1.2.\n", ""},
        {".1\n", ""},         {"1-2\n", ""},      {"\n", ""},  {"1 .2\n", ""},
    };
    for (const auto& [raw, path] : paths) EXPECT_EQ(readWith({{"devpath", raw}}).path, path) << raw;
    EXPECT_EQ(readWith({}, {"devpath"}).path, "");

    Device d = readWith({{"busnum", "20\n"}, {"devnum", "17\n"}});
    EXPECT_EQ(d.bus, 20);
    EXPECT_EQ(d.address, 17);
    // A word and a number too large for the field both give 0, the same as missing files.
    d = readWith({{"busnum", "twenty\n"}, {"devnum", "99999999999\n"}});
    EXPECT_EQ(d.bus, 0);
    EXPECT_EQ(d.address, 0);
    d = readWith({}, {"busnum", "devnum"});
    EXPECT_EQ(d.bus, 0);
    EXPECT_EQ(d.address, 0);
}

TEST_F(SysfsRegistryTest, TextsLoseTheirNewlineAndBecomeValidUtf8) {
    // The newline is dropped and valid multibyte text passes unchanged. Each byte that is not
    // valid UTF-8 is replaced by one three-byte sequence, so the two bad bytes in the serial
    // become two copies of it.
    Device d = readWith({{"manufacturer", "Quorvex Inc.\n"},
                         {"product", "Casklet \xC3\xA9t\xC3\xA9\n"},
                         {"serial",
                          "CK\xFF\xFE"
                          "01\n"}});
    EXPECT_EQ(d.manufacturer, "Quorvex Inc.");
    EXPECT_EQ(d.product, "Casklet \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(d.serialNumber,
              "CK\xEF\xBF\xBD\xEF\xBF\xBD"
              "01");
    d = readWith({}, {"manufacturer", "product", "serial"});
    EXPECT_EQ(d.manufacturer, "");
    EXPECT_EQ(d.product, "");
    EXPECT_EQ(d.serialNumber, "");
}

TEST_F(SysfsRegistryTest, InterfacesFromTheirFolders) {
    // The phone brings one interface of its own. Two more are added, one with an uppercase class
    // and no driver, one with a one-digit class.
    UsbTree::Device phone = UsbTree::androidPhone("R5", true);
    phone.interfaces.push_back({"1.10", "FF", "", {}});
    phone.interfaces.push_back({"1.2", "3", "usbhid", {}});
    tree.addDevice(1, "3", phone);
    const auto devices = registry.devices();
    ASSERT_EQ(devices.size(), 2u);  // the root hub and the phone
    const Device& d = devices[0].path == "3" ? devices[0] : devices[1];
    // Interfaces are ordered by name as text, so 1.10 sits between 1.0 and 1.2. Classes become two
    // lowercase digits, and an empty driver is null.
    EXPECT_EQ(nlohmann::json(d.interfaces).dump(), R"([{"class":"06","driver":"usbfs","name":"1.0"},)"
                                                   R"({"class":"ff","driver":null,"name":"1.10"},)"
                                                   R"({"class":"03","driver":"usbhid","name":"1.2"}])");
}

TEST_F(SysfsRegistryTest, OnlyDeviceEntriesAreRead) {
    tree.addDevice(1, "3", UsbTree::iosPhone("P1"));
    // The kernel lists interfaces beside devices; hidden names are never devices.
    fs::create_directories(tree.devicesDir() / "1-3:4.0");
    tavtest::writeFile(tree.devicesDir() / "1-3:4.0" / "bInterfaceClass", "06\n");
    fs::create_directories(tree.devicesDir() / ".partial");
    tavtest::writeFile(tree.devicesDir() / ".partial" / "devpath", "7\n");
    // A plain file among the entries is not a device either.
    tavtest::writeFile(tree.devicesDir() / "stray-file", "x");

    // Only the device and the root hub are returned, in the order of their folder names.
    const auto devices = registry.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, "3");  // "1-3" sorts before "usb1"
    EXPECT_EQ(devices[0].vendorId, "05ac");
    EXPECT_EQ(devices[1].path, "");  // the root hub, dropped by the scan
    EXPECT_EQ(devices[1].vendorId, "1d6b");
}

TEST_F(SysfsRegistryTest, DeviceNodeOfASerialAdapter) {
    // Expected paths are built from the dev root, because calloutDevice returns the node there,
    // not under sysfs.
    const std::string dev = tree.devRoot().string();
    tree.addDevice(1, "1", UsbTree::serialAdapter("A", "ttyUSB3"));
    tree.addDevice(1, "2", UsbTree::serialAdapter("B", "ttyACM0"));  // tty/ttyACM0
    tree.addDevice(1, "3", UsbTree::serialAdapter("C", ""));
    UsbTree::Device twoPorts = UsbTree::serialAdapter("D", "");
    // The interfaces are given out of order; the node under 1.0 is the one returned, as the 10.3
    // lookup shows.
    twoPorts.interfaces = {{"1.1", "ff", "ftdi_sio", {"ttyUSB9"}}, {"1.0", "ff", "ftdi_sio", {"ttyUSB8"}}};
    tree.addDevice(2, "10.3", twoPorts);
    UsbTree::Device odd = UsbTree::serialAdapter("E", "");
    // A name holding a byte that is not UTF-8 sits beside a second entry, and the lookup still
    // returns nothing.
    odd.interfaces = {{"1.0", "ff", "ftdi_sio", {"ttyUSB\xFF", "latency"}}};
    tree.addDevice(1, "4", odd);
    UsbTree::Device dotted = UsbTree::serialAdapter("F", "");
    dotted.interfaces = {{"1.0", "ff", "ftdi_sio", {"tty/..x"}}};
    tree.addDevice(1, "5", dotted);

    EXPECT_EQ(registry.calloutDevice(1, "1"), dev + "/ttyUSB3");
    EXPECT_EQ(registry.calloutDevice(1, "2"), dev + "/ttyACM0");
    EXPECT_EQ(registry.calloutDevice(1, "3"), "");
    EXPECT_EQ(registry.calloutDevice(2, "10.3"), dev + "/ttyUSB8");
    EXPECT_EQ(registry.calloutDevice(1, "4"), "");            // a name that is not UTF-8 is refused
    EXPECT_EQ(registry.calloutDevice(1, "5"), dev + "/..x");  // a plain name, though odd
    // Positions with no device, on either bus, give an empty path rather than an error.
    EXPECT_EQ(registry.calloutDevice(1, "9"), "");
    EXPECT_EQ(registry.calloutDevice(2, "1"), "");
    // Positions that are not port chains never turn into paths.
    EXPECT_EQ(registry.calloutDevice(1, "../1-1"), "");
    EXPECT_EQ(registry.calloutDevice(1, ""), "");
}

TEST(SysfsRegistry, MissingTreeMeansNoDevices) {
    tavtest::TempDir dir;
    // Neither root exists.
    const SysfsRegistry registry(dir.path() / "nothing", dir.path() / "dev");
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_EQ(registry.calloutDevice(1, "1"), "");
    // Nothing there is no dock: all three calls return empty results instead of throwing.
    EXPECT_TRUE(scanDocks(registry).empty());
}

// What a scan of the registry comes to: "docks:" and each id after a blank, or the text
// of the error that failed it.
std::string scanOutcome(const Registry& registry) {
    // Only RegistryError is turned into text; any other exception still reaches the test.
    try {
        std::string outcome = "docks:";
        for (const auto& dock : scanDocks(registry)) outcome += " " + dock.id;
        return outcome;
    } catch (const RegistryError& e) {
        return e.what();
    }
}

// The same from a child process, once `prepare` has made it what the case needs (fewer
// descriptors, another user) and returned ""; this program stays as it is. Otherwise
// what prepare returned.
std::string scanOutcomeInChild(const Registry& registry, const std::function<std::string()>& prepare) {
    int report[2];
    // Setup failures come back as text, so the calling test fails on a readable mismatch.
    if (::pipe(report) != 0) return std::string("no pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) return std::string("no child: ") + std::strerror(errno);
    if (child == 0) {
        ::close(report[0]);
        std::string outcome = prepare();
        if (outcome.empty()) outcome = scanOutcome(registry);
        // The outcome goes back in one write. _exit then ends the child without running this
        // program's atexit handlers and static destructors in the copy.
        [[maybe_unused]] const ssize_t n = ::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return outcome;
}

// An ordinary user's rights, as the service is often run: nobody (uid 65534).
std::string becomeNobody() {
    // Supplementary groups go first and the group before the user, because once the user id is
    // dropped the process can no longer change either.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return std::string("cannot become nobody: ") + std::strerror(errno);
    return "";
}

// A tree, or a device, that is not there is no dock; anything there that cannot be read
// fails the scan as a whole, so that no dock is taken for gone because it was not seen.
// An attribute kept from the service's user is only a text it does not know.
TEST(SysfsRegistry, WhatIsNotThereFromWhatCannotBeRead) {
    using Ids = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<void(UsbTree&)> change;
        std::optional<Ids> ids;  // nullopt: the scan fails
        std::string failure;     // what could not be read, below the devices folder; "" for the folder
        // The unreadable paths in these fixtures fail with ELOOP, the default. Other cases name
        // their own error, or 0 when none is expected.
        int err = ELOOP;
        bool asNobody = false;  // the scan runs as an ordinary user rather than as root
    };
    const auto unreadable = [](const char* relative) {
        const fs::path devices = "bus/usb/devices";
        // An empty relative path makes the devices folder itself unreadable.
        return [at = *relative ? devices / relative : devices](UsbTree& tree) { tree.makeUnreadable(at); };
    };
    // An iPhone on bus 3 beside the docks, then files only root may read.
    const auto ownerOnly = [](std::vector<const char*> relative) {
        return [relative](UsbTree& tree) {
            // The extra device on bus 3 belongs to no dock, so restricting its files must not
            // change the docks found.
            tree.addDevice(3, "2", UsbTree::iosPhone("P3"));
            for (const char* file : relative) tree.makeOwnerOnly(fs::path("bus/usb/devices") / file);
        };
    };
    // FTA and FTB are the two docks added below. Each case changes the tree and names either the
    // ids the scan must find or the path whose read must fail; a dangling link to a device that
    // has gone counts as absent, not as a failure.
    const Case cases[] = {
        {"as it is", [](UsbTree&) {}, Ids{"FTA", "FTB"}, ""},
        {"no tree", [](UsbTree& tree) { fs::remove_all(tree.devicesDir()); }, Ids{}, ""},
        {"a device gone once listed",
         [](UsbTree& tree) { fs::create_symlink("../../../devices/gone", tree.devicesDir() / "1-7"); },
         Ids{"FTA", "FTB"}, ""},
        {"a dock unplugged", [](UsbTree& tree) { tree.remove("1-3"); }, Ids{"FTA"}, ""},
        {"the tree cannot be listed", unreadable(""), std::nullopt, ""},
        {"a device folder cannot be read", unreadable("1-3"), std::nullopt, "1-3"},
        {"an attribute cannot be read", unreadable("1-3/idVendor"), std::nullopt, "1-3/idVendor"},
        {"an attribute is a folder",
         [](UsbTree& tree) {
             // A folder where the serial file should be fails with EISDIR instead of being
             // skipped.
             fs::remove(tree.devicesDir() / "1-3" / "serial");
             fs::create_directory(tree.devicesDir() / "1-3" / "serial");
         },
         std::nullopt, "1-3/serial", EISDIR},
        {"an interface folder cannot be read", unreadable("1-3.1/1-3.1:1.0"), std::nullopt, "1-3.1/1-3.1:1.0"},
        {"the adapter's tty folder cannot be read", unreadable("1-3.4/1-3.4:1.0/tty"), std::nullopt,
         "1-3.4/1-3.4:1.0/tty"},
        {"another device's serial number is for root only", ownerOnly({"3-2/serial"}), Ids{"FTA", "FTB"}, "", 0, true},
        // The hubs' serial numbers still name the dock.
        {"its serial adapter's texts are for root only",
         ownerOnly({"1-3.4/serial", "1-3.4/manufacturer", "1-3.4/product"}), Ids{"FTA", "FTB"}, "", 0, true},
        {"an attribute cannot be read by an ordinary user either", unreadable("1-3/idVendor"), std::nullopt,
         "1-3/idVendor", ELOOP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Switching users needs root, so these cases are skipped with a note instead of failing.
        if (c.asNobody && ::geteuid() != 0) {
            std::cout << "skipped, needs root to run as another user: " << c.what << "\n";
            continue;
        }
        tavtest::TempDir dir;
        // An ordinary user passes through to the tree, as through /sys.
        fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        UsbTree tree(dir.path());
        tree.addDock(1, "2", "FTA", "ttyUSB0");
        tree.addDock(1, "3", "FTB", "ttyACM1");  // tty/ttyACM1 below the adapter's interface
        c.change(tree);
        const SysfsRegistry registry(tree.sysRoot(), tree.devRoot());
        // Ordinary-user cases run in a child, so dropping root does not affect the cases after
        // them.
        const std::string outcome = c.asNobody ? scanOutcomeInChild(registry, becomeNobody) : scanOutcome(registry);
        if (c.ids) {
            std::string expected = "docks:";
            for (const auto& id : *c.ids) expected += " " + id;
            EXPECT_EQ(outcome, expected);
        } else {
            // A failure on the folder says "cannot list" and one below it says "cannot read", each
            // followed by the path and the error's text.
            const fs::path path = c.failure.empty() ? tree.devicesDir() : tree.devicesDir() / c.failure;
            EXPECT_EQ(outcome, std::string(c.failure.empty() ? "cannot list " : "cannot read ") + path.string() + ": " +
                                   std::strerror(c.err));
        }
    }
}

// The descriptors used up, as a flood of clients once did: the tree cannot be listed.
TEST(SysfsRegistry, NoDescriptorLeftFailsTheScan) {
    tavtest::TempDir dir;
    UsbTree tree(dir.path());
    tree.addDock(1, "2", "FTA", "ttyUSB0");
    const SysfsRegistry registry(tree.sysRoot(), tree.devRoot());
    // The child lowers its descriptor limit to 64, then opens /dev/null until opening fails. Only
    // EMFILE shows that the table is full and lets the scan run.
    const std::string outcome = scanOutcomeInChild(registry, [] {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {}
        return errno == EMFILE ? std::string() : std::string("opening stopped with ") + std::strerror(errno);
    });
    // The scan must report the listing failure with EMFILE rather than return an empty list.
    EXPECT_EQ(outcome, "cannot list " + tree.devicesDir().string() + ": " + std::strerror(EMFILE));
}

TEST(SysfsRegistry, RootsFromTheTestSettings) {
    tavtest::TempDir dir;
    UsbTree tree(dir.path());
    tree.addDock(3, "1", "FTX", "ttyUSB0");
    ::setenv("TAVREL_SYSFS_ROOT", tree.sysRoot().c_str(), 1);
    ::setenv("TAVREL_DEV_ROOT", tree.devRoot().c_str(), 1);
    const auto roots = rootsFromEnvironment();
    ::unsetenv("TAVREL_SYSFS_ROOT");
    ::unsetenv("TAVREL_DEV_ROOT");
    // roots was taken while the variables were set, and a scan through it finds the fixture's one
    // dock.
    const auto docks = scanDocks(SysfsRegistry(roots));
    const SysfsRegistry registry(roots);
    // fixture is set when the roots came from the variables.
    const bool flagged = roots.fixture;

    EXPECT_TRUE(flagged);
    EXPECT_EQ(registry.sysRoot(), tree.sysRoot());
    ASSERT_EQ(docks.size(), 1u);
    EXPECT_EQ(docks[0].id, "FTX");
    EXPECT_EQ(docks[0].control->tty, (tree.devRoot() / "ttyUSB0").string());
    // Without the variables the roots are /sys and /dev, and they are not flagged as a fixture.
    EXPECT_EQ(SysfsRegistry(rootsFromEnvironment()).sysRoot(), fs::path("/sys"));
    EXPECT_EQ(SysfsRegistry(rootsFromEnvironment()).devRoot(), fs::path("/dev"));
    EXPECT_FALSE(rootsFromEnvironment().fixture);
}

TEST(SysfsRegistry, BadTextsStillGiveAnIdThatSerialises) {
    tavtest::TempDir dir;
    UsbTree tree(dir.path());
    UsbTree::DockOptions options;
    // A hub serial and a dock manufacturer that are not valid UTF-8.
    options.hubSerial = std::string("CK\xC0\xAF");
    options.manufacturer = "Quorvex \xE2\x82";
    tree.addDock(1, "1", "FT1", "ttyUSB0", options);
    const auto docks = scanDocks(SysfsRegistry(tree.sysRoot(), tree.devRoot()));
    ASSERT_EQ(docks.size(), 1u);
    // The dock's id comes from the hub serial, with each bad byte replaced by the three-byte
    // sequence seen above, not from the adapter's FT1.
    EXPECT_EQ(docks[0].id, "CK\xEF\xBF\xBD\xEF\xBF\xBD");
    // nlohmann's dump throws on invalid UTF-8 under its default handler, so a round trip that
    // gives back the same id shows that the id serialises.
    const std::string text = nlohmann::json(docks[0]).dump();
    EXPECT_EQ(nlohmann::json::parse(text)["id"], docks[0].id);
}

}  // namespace
}  // namespace tavrel::usb
