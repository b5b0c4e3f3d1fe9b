// What the history is handed for a dock: rows made from the dock's own state, holding
// the values its dock object, status and events show clients.
#include "core/IsoTime.h"
#include "dock/AttachedDock.h"
#include "dock/HistoryRows.h"
#include "records_harness_test.h"
#include "session_harness_test.h"

namespace sessiontest {
namespace {

using tavrel::devices::Battery;
using tavrel::devices::DeviceDetails;

// Builds a hub port in the Device role carrying one device; manufacturer is always "Acme", which
// is the name the status row falls back to when the product is empty, as for k4 on dock port 4.
tavrel::usb::Port devicePort(int number, const std::string& key, const std::string& product) {
    tavrel::usb::Device device;
    device.key = key;
    device.product = product;
    device.manufacturer = "Acme";
    tavrel::usb::Port port;
    port.port = number;
    port.role = tavrel::usb::PortRole::Device;
    port.device = device;
    return port;
}

// openDock must run before startPort, which opens the port on the `attached` dock that openDock
// creates. TearDown destroys that dock before the harness it talks to is torn down.
class HistoryRows : public SessionTest {
protected:
    // A dock on the simulated terminal with five phones on its second hub; hub ports 3
    // and 5 both lead to dock port 3.
    void openDock() {
        // "Ports: 4" gives the dock four ports, which is why the status test expects exactly four
        // port rows.
        dock->setBoardReply({"Ports: 4", "Hub 1 Port 1 Hub 2", "Hub 2 Port 1 Port 1", "Hub 2 Port 2 Port 2",
                             "Hub 2 Port 3 Port 3", "Hub 2 Port 4 Port 4", "Hub 2 Port 5 Port 3"});
        DockSim::Port port;
        port.state = "C";
        port.milliamps = "512";
        port.wattHours = "1.25";
        dock->setPort(1, port);
        // Resetting keeps port 2 from inheriting port 1's current and energy. Port 3 then gets a
        // state and current but no energy, so its row shows 1.5 A with no energy.
        port = {};
        port.state = "F";
        dock->setPort(2, port);
        port.state = "S";
        port.milliamps = "1500";
        dock->setPort(3, port);
        port = {};
        // An all-default port, which the status test expects as standby at 0 A with no energy.
        dock->setPort(4, port);
        // The only event the simulated dock holds: attach on port 3 at 5121 seconds since boot,
        // checked at the end of the status test.
        dock->addEvent({5121, "attach", 3});

        tavrel::usb::Dock usb;
        usb.id = "A";
        usb.serialNumber = "USB1";
        // The control port is the harness's path, so the session opened by startPort talks to the
        // simulated dock.
        usb.control = tavrel::usb::ControlPort{path, {}};
        tavrel::usb::Hub hub;
        hub.index = 2;
        hub.ports = {devicePort(1, "k1", "Pixel"), devicePort(2, "k2", "Pad"), devicePort(3, "k3", "Early"),
                     devicePort(4, "k4", ""), devicePort(5, "k5", "Later")};
        usb.hubs = {hub};
        // Built from the USB description alone, so until a session has named the dock its row
        // carries only "USB1".
        attached = std::make_unique<tavrel::AttachedDock>(io, usb);
    }

    // What the prober knows: a battery level, details without a battery, a battery
    // without a level, nothing at all.
    static std::optional<DeviceDetails> details(const std::string& key) {
        DeviceDetails found;
        // k3 has 55 percent, but dock port 3 resolves to the later device k5, so 55 never reaches
        // a row.
        if (key == "k1" || key == "k3") found.battery = Battery{};
        if (key == "k1") found.battery->percent = 87;
        if (key == "k3") found.battery->percent = 55;
        if (key == "k4") found.battery = Battery{};
        // k5 has no details at all, which leaves port 3's view without a details object.
        if (key == "k5") return std::nullopt;
        return found;
    }

    void startPort() {
        tavrel::AttachedDock::PortSetup setup;
        setup.timings = quick();
        setup.onData = [this](std::string_view bytes) {
            // Bytes are forwarded only while the dock has a session; otherwise they are dropped.
            if (attached->session()) attached->session()->onData(bytes);
        };
        setup.onError = [](const std::error_code&) {};
        // Device details come from the static table above instead of a real prober.
        setup.details = details;
        ASSERT_EQ(attached->openPort(setup), tavrel::AttachedDock::PortOpen::Opened);
    }

    void TearDown() override {
        attached.reset();
        SessionTest::TearDown();
    }

    std::unique_ptr<tavrel::AttachedDock> attached;
};

TEST_F(HistoryRows, TheDockRowIsWhatTheDockObjectShows) {
    openDock();
    // Before its session names the dock: the USB serial number and nothing else.
    auto row = tavrel::rows::dock(*attached);
    EXPECT_EQ(std::tie(row.serialNumber, row.model, row.name), std::make_tuple("USB1", "", ""));
    EXPECT_EQ(attached->describe()["serialNumber"], "USB1");

    startPort();
    // Waits for both the named state and a non-empty display name, since the row is read once and
    // needs model and name together.
    ASSERT_TRUE(runUntil(
        [&] {
            const auto* session = attached->session();
            return session->state().named() && !session->state().displayName().empty();
        },
        5s));
    row = tavrel::rows::dock(*attached);
    // The dock's own serial "0042" replaces the USB serial once the session has named it.
    EXPECT_EQ(std::tie(row.serialNumber, row.model, row.name), std::make_tuple("0042", "CK10", "Desk dock"));
    const auto object = attached->describe();
    EXPECT_EQ(object["serialNumber"], row.serialNumber);
    EXPECT_EQ(object["model"], row.model);
    EXPECT_EQ(object["config"]["name"], row.name);
}

TEST_F(HistoryRows, StatusRowsHoldWhatTheStatusShows) {
    openDock();
    startPort();
    tavrel::DockSession& session = *attached->session();
    // Four port states mean the dock's port table has been read.
    ASSERT_TRUE(runUntil([&] { return session.state().portStates().size() == 4; }, 5s));
    const int sets = dock->recordSets();
    // Waits for at least one more record set than was served so far, then runs 100 ms so those
    // replies reach the state before the row is built.
    ASSERT_TRUE(runUntil([&] { return dock->recordSets() > sets; }, 3s));
    runFor(100ms);

    const auto row = tavrel::rows::status(session.state());
    EXPECT_EQ(row.temperatureC, 31.5);
    EXPECT_EQ(row.busVoltageV, 5.08);
    EXPECT_TRUE(row.hostAttached);
    struct Expected {
        int port;
        const char* state;
        double currentA;
        std::optional<double> energyWh;
        std::optional<std::int64_t> battery;
        const char* device;
    };
    const Expected expected[] = {
        {1, "charging", 0.512, 1.25, 87, "Pixel"},
        {2, "charged", 0.0, std::nullopt, std::nullopt, "Pad"},     // details without a battery
        {3, "charging", 1.5, std::nullopt, std::nullopt, "Later"},  // the later of two devices, no details
        {4, "standby", 0.0, std::nullopt, std::nullopt, "Acme"},    // a battery without a level
    };
    ASSERT_EQ(row.ports.size(), std::size(expected));
    const nlohmann::json status = session.status();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& reading = row.ports[i];
        const auto& e = expected[i];
        EXPECT_EQ(reading.port, e.port);
        EXPECT_EQ(reading.state, e.state) << e.port;
        EXPECT_EQ(reading.currentA, e.currentA) << e.port;
        EXPECT_EQ(reading.energyWh, e.energyWh) << e.port;
        EXPECT_EQ(reading.batteryPercent, e.battery) << e.port;
        EXPECT_EQ(reading.deviceName, e.device) << e.port;

        // The same as the status view shows for the port.
        const nlohmann::json& view = status["ports"][i];
        EXPECT_EQ(view["port"], reading.port);
        EXPECT_EQ(view["state"], reading.state);
        // Every expected row has a current, so dereferencing it is valid here.
        EXPECT_EQ(view["currentA"].get<double>(), *reading.currentA);
        EXPECT_EQ(view["energyWh"], reading.energyWh ? nlohmann::json(*reading.energyWh) : nlohmann::json(nullptr));
        EXPECT_EQ(view["device"]["name"], reading.deviceName);
        const nlohmann::json& details = view["device"]["details"];
        // With no details object or no battery object, the view's percent counts as null; this
        // covers ports 2, 3 and 4.
        const nlohmann::json percent = details.is_object() && details["battery"].is_object()
                                           ? details["battery"]["percent"]
                                           : nlohmann::json(nullptr);
        EXPECT_EQ(percent, reading.batteryPercent ? nlohmann::json(*reading.batteryPercent) : nlohmann::json(nullptr))
            << e.port;
    }
    EXPECT_EQ(status["environment"]["temperatureC"], *row.temperatureC);
    EXPECT_EQ(status["environment"]["busVoltageV"], *row.busVoltageV);
    EXPECT_EQ(status["hostAttached"], row.hostAttached);

    // Draining the new events yields only the attach event added in openDock.
    const auto events = session.takeNewEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto event = tavrel::rows::event(events[0]);
    EXPECT_EQ(std::tie(event.type, event.port, event.sinceBootSeconds),
              std::make_tuple("attach", 3, std::optional<std::int64_t>(5121)));
    ASSERT_TRUE(event.at.has_value());
    // The row's time, formatted, must equal the "at" text the event log's JSON shows.
    EXPECT_EQ(tavrel::EventLog::toJson(events[0])["at"], tavrel::isoTime(*event.at));
}

TEST(HistoryEventRows, TheDocksTimeOrNone) {
    recordtest::Records s;
    // The boot record arrives before the uptime record, and the attach record after it; only the
    // attach event can therefore be given a wall-clock time.
    s.feed("T tm=7 type=boot\r\nB uptime=5181\r\nT tm=5121 type=attach port=3\r\n");
    const auto events = s.events.takeNew();
    ASSERT_EQ(events.size(), 2u);

    // Before the dock told its uptime: no time, so the history takes the time of recording.
    const auto early = tavrel::rows::event(events[0]);
    EXPECT_FALSE(early.at.has_value());
    EXPECT_EQ(std::tie(early.type, early.port, early.sinceBootSeconds),
              std::make_tuple("boot", 0, std::optional<std::int64_t>(7)));

    // The time the event object shows, to the millisecond.
    const auto late = tavrel::rows::event(events[1]);
    ASSERT_TRUE(late.at.has_value());
    // Compared as text so the check covers the millisecond formatting.
    const std::string text = tavrel::EventLog::toJson(events[1])["at"];
    EXPECT_EQ(text, tavrel::isoTime(*late.at));
}

}  // namespace
}  // namespace sessiontest
