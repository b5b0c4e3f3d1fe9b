/*
 * Tests dock recognition in scanDocks by feeding hand-built device records through a fake registry
 * and comparing each returned dock with a one-line text rendering. Builder helpers make hubs,
 * serial adapters and phones with fixed vendor and class codes. summary flattens a dock's id,
 * mode, control tty and hub ports, so a table of cases can state expected results compactly.
 * Further tests check the fields copied into docks, the ordering of ids, and the same recognition
 * through SysfsRegistry over a temporary fixture tree, including a rescan after a dock is removed.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/TempDir.h"
#include "support/usb/UsbTree.h"
#include "usb/Scan.h"

namespace tavrel::usb {
namespace {

// Feeds the scan with records as a registry would yield them.
class FakeRegistry : public Registry {
public:
    // Returned whole by devices(), in the order the scan should meet them; the "first record wins"
    // case relies on this order.
    std::vector<Device> records;
    std::map<std::string, std::string> ttys;  // "<bus>-<path>" -> node
    // Mutable so the const calloutDevice can count lookups; the copy test expects exactly one
    // search per dock that has a serial adapter.
    mutable int calloutSearches = 0;

    std::vector<Device> devices() const override { return records; }
    // The key is bus, dash, path, e.g. bus 20 and path "1.4" give "20-1.4"; an unknown key yields
    // an empty string, which summary prints as "tty=-".
    std::string calloutDevice(int32_t bus, const std::string& path) const override {
        ++calloutSearches;
        auto it = ttys.find(std::to_string(bus) + "-" + path);
        return it == ttys.end() ? "" : it->second;
    }
};

// Every record gets product id "0001" and 480 Mbps; the optional strings default to empty, so a
// short call makes a device with no manufacturer, serial or product.
Device device(int bus, std::string path, std::string vendor, std::string cls, std::string manufacturer = "",
              std::string serial = "", std::string product = "") {
    Device d;
    d.bus = bus;
    d.path = std::move(path);
    d.vendorId = std::move(vendor);
    d.productId = "0001";
    d.deviceClass = std::move(cls);
    d.manufacturer = std::move(manufacturer);
    d.serialNumber = std::move(serial);
    d.product = std::move(product);
    d.speedMbps = 480;
    return d;
}

// Vendor 0424, class 09, a manufacturer containing the brand word, and product "Casklet 16";
// plainHub below has the same codes without the brand, which the table uses to tell normal docks
// from bootloader ones.
Device dockHub(int bus, std::string path, std::string serial, std::string maker = "Quorvex Inc.") {
    return device(bus, std::move(path), "0424", "09", std::move(maker), std::move(serial), "Casklet 16");
}
Device plainHub(int bus, std::string path) { return device(bus, std::move(path), "0424", "09"); }
// Vendor 0403 and manufacturer "FTDI"; on port 4 of a dock's top hub the table expects it as the
// control port, elsewhere as a plain device.
Device adapter(int bus, std::string path, std::string serial) {
    return device(bus, std::move(path), "0403", "00", "FTDI", std::move(serial));
}
// The single class 06 interface is what DeviceRecordsAreCompletedAndCopied expects to survive
// unchanged on a non-adapter device.
Device phone(int bus, std::string path) {
    Device d = device(bus, std::move(path), "05ac", "00", "Apple Inc.", "P", "iPhone");
    d.interfaces = {Interface{"4.0", "06", ""}};
    return d;
}

// One line per dock: id, mode, tty, then each hub with its ports, e.g.
// "CK1 normal tty=/dev/ttyUSB0 | 1@1:1>h2,4>ctl | 2@1.1:3>05ac".
std::string summary(const Dock& dock) {
    std::ostringstream out;
    out << dock.id << (dock.bootloader ? " boot" : " normal");
    // Control present but without a tty prints "-", so an adapter whose device node was not found
    // still shows in the line.
    if (dock.control) out << " tty=" << (dock.control->tty.empty() ? "-" : dock.control->tty);
    for (const auto& hub : dock.hubs) {
        out << " | " << hub.index << "@" << hub.device.path << ":";
        // Empty before the first port so ports are comma-joined; a hub with no ports ends in a
        // bare ":".
        const char* sep = "";
        for (const auto& port : hub.ports) {
            out << sep << port.port << ">";
            // Hub ports print "h" and the index of the child hub, control ports "ctl", and
            // anything else its device's vendor id, or "?" when no device is attached.
            switch (port.role) {
            case PortRole::Hub: out << "h" << port.hub; break;
            case PortRole::Control: out << "ctl"; break;
            default: out << (port.device ? port.device->vendorId : "?");
            }
            sep = ",";
        }
    }
    return out.str();
}

std::vector<std::string> summaries(const std::vector<Dock>& docks) {
    std::vector<std::string> lines;
    for (const auto& dock : docks) lines.push_back(summary(dock));
    return lines;
}

// ttys uses the FakeRegistry key format; expected holds summary lines in the order scanDocks
// returns its docks.
struct ScanCase {
    const char* name;
    std::vector<Device> records;
    std::map<std::string, std::string> ttys;
    std::vector<std::string> expected;
};

TEST(UsbScan, RecognisesDocks) {
    // The expectations fix the rules: hub indexes are given breadth-first, ports sort as strings
    // so 10 precedes 2, colliding or missing serials get a "@bus-path" suffix, and an id that
    // would clash gets "#2", "#3" and so on.
    const std::vector<ScanCase> cases = {
        {"empty tree", {}, {}, {}},
        {"only root hubs and devices without position",
         {device(1, "", "1d6b", "09", "Linux"), dockHub(2, "", "CK1")},
         {},
         {}},
        {"normal dock with two inner hubs, breadth-first",
         {dockHub(20, "1", "CK1"), dockHub(20, "1.1", "CK1"), dockHub(20, "1.2", "CK1"), adapter(20, "1.4", "FT1"),
          phone(20, "1.2.3"), phone(20, "1.1.1")},
         {{"20-1.4", "/dev/ttyUSB0"}},
         {"CK1 normal tty=/dev/ttyUSB0 | 1@1:1>h2,2>h3,4>ctl | 2@1.1:1>05ac | 3@1.2:3>05ac"}},
        {"brand word in any case, run together",
         {dockHub(1, "3", "A", "QUORVEX Ltd"), dockHub(1, "4", "B", "bigquorvexcorp")},
         {},
         {"A normal | 1@3:", "B normal | 1@4:"}},
        {"brand word on a device that is not a hub", {device(1, "3", "0424", "00", "Quorvex Inc.", "X")}, {}, {}},
        {"inner hubs are found at any depth, through other hubs only by serial",
         {dockHub(1, "1", "CK1"), dockHub(1, "1.1", "CK1"), dockHub(1, "1.1.2", "CK1"), plainHub(1, "1.3"),
          dockHub(1, "1.3.1", "CK1")},
         {},
         {"CK1@1-1 normal | 1@1:1>h2,3>0424 | 2@1.1:2>h3 | 3@1.1.2:", "CK1@1-1.3.1 normal | 1@1.3.1:"}},
        {"port 10 comes before port 2",
         {dockHub(1, "1", "CK1"), phone(1, "1.2"), phone(1, "1.10"), phone(1, "1.1")},
         {},
         {"CK1 normal | 1@1:1>05ac,10>05ac,2>05ac"}},
        {"nested dock with another serial is a device port and a dock of its own",
         {dockHub(1, "1", "OUTER"), dockHub(1, "1.2", "INNER"), adapter(1, "1.2.4", "FT2"), adapter(1, "1.4", "FT1")},
         {{"1-1.4", "/dev/ttyUSB1"}, {"1-1.2.4", "/dev/ttyUSB2"}},
         {"INNER normal tty=/dev/ttyUSB2 | 1@1.2:4>ctl", "OUTER normal tty=/dev/ttyUSB1 | 1@1:2>0424,4>ctl"}},
        {"second serial adapter is a device; missing tty leaves it empty",
         {dockHub(1, "1", "CK1"), dockHub(1, "1.1", "CK1"), adapter(1, "1.1.1", "FT9"), adapter(1, "1.4", "FT1")},
         {},
         {"CK1 normal tty=- | 1@1:1>h2,4>ctl | 2@1.1:1>0403"}},
        {"bootloader dock",
         {plainHub(3, "2"), plainHub(3, "2.1"), plainHub(3, "2.2"), adapter(3, "2.4", "FT1"), phone(3, "2.1.4")},
         {{"3-2.4", "/dev/ttyUSB0"}},
         {"FT1 boot tty=/dev/ttyUSB0 | 1@2:1>h2,2>h3,4>ctl | 2@2.1:4>05ac | 3@2.2:"}},
        {"bootloader dock needs a second unbranded hub", {plainHub(3, "2"), adapter(3, "2.4", "FT1")}, {}, {}},
        {"bootloader dock needs a serial adapter", {plainHub(3, "2"), plainHub(3, "2.1")}, {}, {}},
        {"bootloader dock below a 0424 hub, branded or not, is not recognised",
         {dockHub(1, "1", "CK1"), plainHub(1, "1.3"), plainHub(1, "1.3.1"), adapter(1, "1.3.4", "FT2"),
          device(2, "1", "0424", "09", "", "S"), plainHub(2, "1.1"), plainHub(2, "1.1.1"), adapter(2, "1.1.4", "FT3")},
         {},
         {"CK1 normal | 1@1:3>0424"}},
        {"bootloader dock below a hub of another make is recognised",
         {device(1, "1", "2109", "09", "VIA Labs"), plainHub(1, "1.1"), plainHub(1, "1.1.1"),
          adapter(1, "1.1.4", "FT2")},
         {},
         {"FT2 boot tty=- | 1@1.1:1>h2,4>ctl | 2@1.1.1:"}},
        {"docks sharing a serial number are told apart by position; a unique one keeps it",
         {dockHub(20, "1", "SAME"), dockHub(20, "2", "SAME"), dockHub(20, "3", "ONLY")},
         {},
         {"ONLY normal | 1@3:", "SAME@20-1 normal | 1@1:", "SAME@20-2 normal | 1@2:"}},
        {"dock without hub serial is named by its adapter, else by position",
         {dockHub(1, "1", ""), adapter(1, "1.4", "FT1"), dockHub(1, "2", ""), adapter(1, "2.4", ""),
          dockHub(1, "3", "")},
         {},
         {"FT1 normal tty=- | 1@1:4>ctl", "unknown@1-2 normal tty=- | 1@2:4>ctl", "unknown@1-3 normal | 1@3:"}},
        {"clone adapters with the same serial do not collide",
         {plainHub(1, "1"), plainHub(1, "1.1"), adapter(1, "1.4", "CLONE"), plainHub(2, "1"), plainHub(2, "1.1"),
          adapter(2, "1.4", "CLONE")},
         {},
         {"unknown@1-1 boot tty=- | 1@1:1>h2,4>ctl | 2@1.1:", "unknown@2-1 boot tty=- | 1@1:1>h2,4>ctl | 2@1.1:"}},
        {"an adapter named like a normal dock yields to it",
         {dockHub(1, "5", "CK7"), plainHub(1, "1"), plainHub(1, "1.1"), adapter(1, "1.4", "CK7")},
         {},
         {"CK7 normal | 1@5:", "unknown@1-1 boot tty=- | 1@1:1>h2,4>ctl | 2@1.1:"}},
        {"a serial that reads like another dock's position id gets a numbered id",
         {dockHub(20, "1", "S"), dockHub(20, "2", "S"), dockHub(20, "3", "S@20-1")},
         {},
         {"S@20-1 normal | 1@1:", "S@20-1#2 normal | 1@3:", "S@20-2 normal | 1@2:"}},
        {"a numbered id skips ids that other docks have",
         {dockHub(1, "1", "X"), dockHub(1, "2", "X"), dockHub(1, "3", "X@1-1"), dockHub(1, "4", "X@1-1#2")},
         {},
         {"X@1-1 normal | 1@1:", "X@1-1#2 normal | 1@4:", "X@1-1#3 normal | 1@3:", "X@1-2 normal | 1@2:"}},
        {"the first record of a bus and path wins",
         {dockHub(1, "1", "FIRST"), dockHub(1, "1", "SECOND")},
         {},
         {"FIRST normal | 1@1:"}},
        {"a port number that is not a number becomes 0, without failing",
         {dockHub(1, "1", "CK1"), phone(1, "1.99999999999"), phone(1, "1.x")},
         {},
         {"CK1 normal | 1@1:0>05ac,0>05ac"}},
    };
    // A fresh registry per case keeps records, ttys and the search count from leaking between
    // cases; the case name is streamed so a failure says which case broke.
    for (const auto& c : cases) {
        FakeRegistry registry;
        registry.records = c.records;
        registry.ttys = c.ttys;
        EXPECT_EQ(summaries(scanDocks(registry)), c.expected) << c.name;
    }
}

TEST(UsbScan, DeviceRecordsAreCompletedAndCopied) {
    FakeRegistry registry;
    // Two driver-bound interfaces go in, so the expected single "0.0" entry shows the scan
    // replaces them rather than keeping the first.
    Device ftdi = adapter(20, "1.4", "FT1");
    ftdi.interfaces = {Interface{"1.0", "ff", "ftdi_sio"}, Interface{"1.1", "ff", "ftdi_sio"}};
    Device child = phone(20, "1.1.2");
    // The nested child is set on purpose, to check that it does not appear in the copied device.
    child.children.push_back(phone(20, "1.1.2.1"));
    registry.records = {dockHub(20, "1", "CK1"), dockHub(20, "1.1", "CK1"), ftdi, child};
    registry.ttys = {{"20-1.4", "/dev/ttyUSB3"}};

    const auto docks = scanDocks(registry);
    ASSERT_EQ(docks.size(), 1u);
    const Dock& dock = docks[0];
    EXPECT_EQ(dock.manufacturer, "Quorvex Inc.");
    EXPECT_EQ(dock.product, "Casklet 16");
    EXPECT_EQ(dock.bus, 20);
    EXPECT_EQ(dock.path, "1");
    ASSERT_TRUE(dock.control);
    // A serial adapter gets exactly one interface, whatever the registry said.
    EXPECT_EQ(nlohmann::json(dock.control->device.interfaces).dump(),
              R"([{"class":"ff","driver":"ftdi","name":"0.0"}])");
    // Device keys use the same bus-dash-path form as the tty map key.
    EXPECT_EQ(dock.control->device.key, "20-1.4");
    EXPECT_EQ(dock.hubs[0].device.key, "20-1");
    // hubs[1] is the inner hub at path 1.1; its first port holds the phone at 1.1.2.
    const auto& port = dock.hubs[1].ports.at(0);
    ASSERT_TRUE(port.device);
    EXPECT_EQ(port.device->key, "20-1.1.2");
    // Other devices keep their own interfaces; children are never filled in.
    EXPECT_EQ(port.device->interfaces.size(), 1u);
    EXPECT_EQ(port.device->interfaces[0].interfaceClass, "06");
    EXPECT_TRUE(port.device->children.empty());
    // One device-node search per dock with a serial adapter.
    EXPECT_EQ(registry.calloutSearches, 1);
}

// The expected order is plain byte order: uppercase "B" before lowercase, and "a10" before "a2"
// because '1' sorts below '2'.
TEST(UsbScan, EqualIdsKeepScanOrderAndIdsAreSorted) {
    FakeRegistry registry;
    registry.records = {dockHub(1, "9", "b"), dockHub(1, "8", "B"), dockHub(1, "7", "a10"), dockHub(1, "6", "a2")};
    std::vector<std::string> ids;
    for (const auto& dock : scanDocks(registry)) ids.push_back(dock.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a10", "a2", "b"}));
}

// The same recognition through the sysfs registry and the shared fixture tree.
TEST(UsbScan, FixtureTreeThroughSysfs) {
    tavtest::TempDir dir;
    tavtest::UsbTree tree(dir.path());
    // A normal dock on bus 1 at path 2 whose adapter serial and tty node are given here; the
    // expected summary shows its inner hubs at 2.1 and 2.2.
    tree.addDock(1, "2", "FTNORMAL", "ttyUSB0");
    tree.addBootloaderDock(2, "1.3", "FTBOOT", "ttyUSB1");
    tree.addDevice(1, "2.1.3", tavtest::UsbTree::iosPhone("00008101"));
    tree.addDevice(1, "2.2.10", tavtest::UsbTree::androidPhone("R5CT", true));

    // Reads the tree from the fixture's sys and dev roots, so the expected tty paths are prefixed
    // with devRoot.
    const SysfsRegistry registry(tree.sysRoot(), tree.devRoot());
    const auto docks = scanDocks(registry);
    const std::string dev = tree.devRoot().string();
    EXPECT_EQ(summaries(docks),
              (std::vector<std::string>{
                  "FTBOOT boot tty=" + dev + "/ttyUSB1 | 1@1.3:1>h2,2>h3,4>ctl | 2@1.3.1: | 3@1.3.2:",
                  "FTNORMAL normal tty=" + dev + "/ttyUSB0 | 1@2:1>h2,2>h3,4>ctl | 2@2.1:3>05ac | 3@2.2:10>18d1"}));
    // Docks sort by id, so FTNORMAL is second; its hubs[2] is the hub at 2.2, whose only port, 10,
    // holds the Android device.
    const Device& android = *docks[1].hubs[2].ports[0].device;
    EXPECT_EQ(nlohmann::json(android.interfaces).dump(), R"([{"class":"06","driver":"usbfs","name":"1.0"}])");
    EXPECT_EQ(android.key, "1-2.2.10");
    // Only a positive address is checked, since the fixture assigns the number.
    EXPECT_GT(android.address, 0);

    // Scanning the same registry object again sees the removal, so SysfsRegistry reads the tree
    // anew on each scan.
    tree.remove("1-2");
    EXPECT_EQ(summaries(scanDocks(registry)).size(), 1u);
}

}  // namespace
}  // namespace tavrel::usb
