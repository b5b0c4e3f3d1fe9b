// What the recorded rows become in the history file, and how often.
#include "StoreFixture.h"

using namespace storetest;

namespace {

// Builds a status with every board field set and the listed ports, all given the same current.
// Only the ports named here are present in the status.
StatusRecord portsStatus(std::initializer_list<std::pair<int, const char*>> ports, double currentA = 0.5) {
    StatusRecord status;
    status.hostAttached = true;
    status.temperatureC = 31.5;
    status.busVoltageV = 5.08;
    for (const auto& [port, state] : ports) {
        status.ports.push_back(portIn(port, state));
        status.ports.back().currentA = currentA;
    }
    return status;
}

// The port number is left at 0 for the caller to set. A device name passed as an empty string is
// meant to be stored as null.
PortReading reading(const char* state, std::optional<double> currentA, std::optional<double> energyWh = std::nullopt,
                    std::optional<std::int64_t> battery = std::nullopt, const char* device = "") {
    PortReading r = portIn(0, state);
    r.currentA = currentA;
    r.energyWh = energyWh;
    r.batteryPercent = battery;
    r.deviceName = device;
    return r;
}

}  // namespace

// Each reading is stored as one port-sample row. Current is kept as whole milliamps, rounded
// (2.3456 A gives 2346 mA, 0.0005 A gives 1). A value too large for the column becomes null, and
// an empty state or device name becomes null.
TEST_F(StoreTest, PortSampleColumnsFromTheStatus) {
    struct Case {
        PortReading port;
        const char* columns;  // [state, current_ma, energy_wh, battery_percent, device_name]
    };
    const Case cases[] = {
        {reading("charging", 2.3456, 1.5), R"(["charging",2346,1.5,null,null])"},
        {reading("charging", 0.0005), R"(["charging",1,null,null,null])"},
        {reading("charging", 0.9995), R"(["charging",1000,null,null,null])"},
        {reading("charging", -1.2), R"(["charging",-1199,null,null,null])"},
        {reading("charging", 2), R"(["charging",2000,null,null,null])"},
        {reading("charging", std::nullopt), R"(["charging",null,null,null,null])"},
        {reading("charging", 1e300), R"(["charging",null,null,null,null])"},
        {reading("charging", -1e300), R"(["charging",null,null,null,null])"},
        {reading("", std::nullopt), R"([null,null,null,null,null])"},
        {reading("charging", std::nullopt, std::nullopt, 87, "Pixel"), R"(["charging",null,null,87,"Pixel"])"},
        {reading("charging", std::nullopt, std::nullopt, 40, ""), R"(["charging",null,null,40,null])"},
        {reading("charging", std::nullopt, std::nullopt, std::nullopt, "Pad"), R"(["charging",null,null,null,"Pad"])"},
    };
    auto store = openStore();
    int port = 0;
    for (const auto& c : cases) {
        StatusRecord status;
        status.ports = {c.port};
        // Each case gets its own port number, 1 upward, so the query below finds only that case's
        // row.
        status.ports[0].port = ++port;
        store->addStatus("A", status);
        EXPECT_EQ(rows("SELECT state, current_ma, energy_wh, battery_percent, device_name FROM port_samples "
                       "WHERE port = " +
                       std::to_string(port)),
                  json::array({json::parse(c.columns)}))
            << port;
    }
}

// Event times are stored as whole Unix seconds, rounded down, so .678 past a second stores that
// second and 0.5 s before 1970 stores −1. An event without its own time takes the clock's current
// second. An empty type is kept as an empty string.
TEST_F(StoreTest, EventAndBoardColumns) {
    struct Case {
        EventRecord event;
        const char* columns;  // [at, type, port, since_boot]; "now" stands for the clock
    };
    const std::int64_t now = clock->wallSeconds();
    const auto dated = [](const char* at, EventRecord event) {
        event.at = timeOf(at);
        return event;
    };
    const Case cases[] = {
        {dated("2026-01-02T03:04:05.678Z", eventOf("attach", 3, 5121)), R"([1767323045,"attach",3,5121])"},
        // Before 1970 too the second it happened in, not the one after.
        {dated("1969-12-31T23:59:59.500Z", eventOf("x")), R"([-1,"x",0,null])"},
        {eventOf("detach", 2), R"(["now","detach",2,null])"},
        {eventOf("", 0, 7), R"(["now","",0,7])"},
        {eventOf(""), R"(["now","",0,null])"},
    };
    auto store = openStore();
    int id = 0;
    for (const auto& c : cases) {
        store->addEvent("A", c.event);
        json expected = json::parse(c.columns);
        // "now" in a case stands for the clock's wall seconds read before the store was opened.
        // Those seconds are the same at every insert because the clock is not advanced.
        if (expected[0] == "now") expected[0] = now;
        EXPECT_EQ(rows("SELECT at, type, port, since_boot FROM events WHERE id = " + std::to_string(++id)),
                  json::array({expected}))
            << c.columns;
    }

    StatusRecord board;
    board.hostAttached = true;
    board.temperatureC = 31;
    board.busVoltageV = 5.08;
    // Each dock's first status writes a board row. Unset temperature and voltage become null, and
    // host_attached is stored as 1 or 0.
    store->addStatus("A", board);
    StatusRecord unknown;
    unknown.temperatureC = std::nullopt;
    store->addStatus("B", unknown);
    store->addStatus("C", {});
    EXPECT_EQ(rows("SELECT dock_id, at, temperature_c, bus_voltage_v, host_attached FROM board_samples ORDER BY id"),
              (json{{"A", now, 31.0, 5.08, 1}, {"B", now, nullptr, nullptr, 0}, {"C", now, nullptr, nullptr, 0}}));
}

// The first sighting's time is kept. The last sighting and the serial, model and name fields are
// replaced on every note, and an empty field is stored as null rather than keeping the earlier
// value.
TEST_F(StoreTest, DockRowKeepsItsFirstSighting) {
    auto store = openStore();
    const std::int64_t first = clock->wallSeconds();
    store->noteDock("A", DockRecord{"0042", "CK10", "Desk"});
    clock->advance(10s);
    store->noteDock("A", DockRecord{"", "CK10", ""});
    EXPECT_EQ(rows("SELECT dock_id, serial_number, model, name, first_seen, last_seen FROM docks"),
              (json{{"A", nullptr, "CK10", nullptr, first, first + 10}}));
    store->noteDock("A", DockRecord{"", "", "Shelf"});
    EXPECT_EQ(rows("SELECT serial_number, model, name FROM docks"), (json{{nullptr, nullptr, "Shelf"}}));
}

// Port rows are written when a port's state changes, or once 60 s have passed since that port's
// last row. Board rows are written every 300 s. Both intervals run on the steady clock and are
// kept per dock.
TEST_F(StoreTest, SamplesFollowStateChangesAndIntervals) {
    auto store = openStore();
    const std::int64_t start = clock->wallSeconds();
    auto count = [&](const char* table) { return rows(std::string("SELECT count(*) FROM ") + table)[0][0].get<int>(); };

    // The first status: one board row and one row per port, all at the same time.
    store->addStatus("A", portsStatus({{1, "standby"},
                                       {2, "standby"},
                                       {3, "charging"},
                                       {4, "standby"},
                                       {5, "standby"},
                                       {6, "standby"},
                                       {7, "standby"},
                                       {8, "standby"}}));
    EXPECT_EQ(count("board_samples"), 1);
    EXPECT_EQ(rows("SELECT DISTINCT at FROM port_samples"), (json{{start}}));
    EXPECT_EQ(count("port_samples"), 8);

    // A state change is written at once, and so is the change back.
    clock->advance(2s);
    store->addStatus("A", portsStatus({{3, "charged"}}));
    clock->advance(2s);
    store->addStatus("A", portsStatus({{3, "charging"}}));
    EXPECT_EQ(rows("SELECT state FROM port_samples WHERE port = 3 ORDER BY id"),
              json::parse(R"([["charging"],["charged"],["charging"]])"));

    // Same state, another current: nothing until the interval has passed.
    clock->advance(59s);
    store->addStatus("A", portsStatus({{3, "charging"}}, 1.0));
    EXPECT_EQ(count("port_samples"), 10);
    clock->advance(1s);
    store->addStatus("A", portsStatus({{3, "charging"}}, 1.0));
    EXPECT_EQ(count("port_samples"), 11);
    EXPECT_EQ(count("board_samples"), 1);

    // The board every 300 s; a wall clock set back an hour changes nothing.
    clock->wall -= std::chrono::hours(1);
    clock->steady += std::chrono::seconds(300 - 64);
    store->addStatus("A", portsStatus({}));
    EXPECT_EQ(count("board_samples"), 2);
    clock->advance(60s);
    // Port 1's last row was at start, 360 steady seconds earlier, so it is written again.
    store->addStatus("A", portsStatus({{1, "standby"}}, 1.0));
    EXPECT_EQ(count("port_samples"), 12);

    // Another dock has throttles of its own.
    store->addStatus("B", portsStatus({{1, "standby"}}));
    EXPECT_EQ(count("board_samples"), 3);
    EXPECT_EQ(count("port_samples"), 13);
}

// A repeat is an event with the same dock, type, port and dock time whose wall time falls within a
// few seconds of a stored one. A minute's difference counts as new. An event without a dock time
// is always stored.
TEST_F(StoreTest, AnEventTheDockRepeatsIsStoredOnce) {
    // The dock's own time of the event is what tells a repeat from a new one;
    // the wall time worked out from its uptime may be off by a second or so.
    const auto event = [](const char* at, const char* type, int port, std::optional<std::int64_t> sinceBoot) {
        EventRecord e = eventOf(type, port, sinceBoot);
        e.at = timeOf(at);
        return e;
    };
    struct Case {
        const char* what;
        EventRecord event;
        bool stored;
    };
    const Case cases[] = {
        {"the first one", event("2026-01-02T03:04:05.000Z", "attach", 3, 5121), true},
        {"the same again", event("2026-01-02T03:04:05.000Z", "attach", 3, 5121), false},
        {"a second later", event("2026-01-02T03:04:06.000Z", "attach", 3, 5121), false},
        {"five seconds earlier", event("2026-01-02T03:04:00.000Z", "attach", 3, 5121), false},
        {"another port", event("2026-01-02T03:04:05.000Z", "attach", 4, 5121), true},
        {"another type", event("2026-01-02T03:04:05.000Z", "overcurrent", 3, 5121), true},
        {"another dock time", event("2026-01-02T03:04:05.000Z", "attach", 3, 5122), true},
        {"a minute later (the dock restarted)", event("2026-01-02T03:05:05.000Z", "attach", 3, 5121), true},
        {"no dock time", event("2026-01-02T03:04:05.000Z", "attach", 3, std::nullopt), true},
        {"no dock time again", event("2026-01-02T03:04:05.000Z", "attach", 3, std::nullopt), true},
    };
    std::size_t expected = 0;
    {
        auto store = openStore();
        for (const auto& c : cases) {
            store->addEvent("A", c.event);
            if (c.stored) ++expected;
            EXPECT_EQ(rows("SELECT count(*) FROM events")[0][0], expected) << c.what;
        }
        // Another dock's event of the same kind is its own.
        store->addEvent("B", cases[0].event);
        EXPECT_EQ(waitFor(*store, &Store::events, "B", 10).size(), 1u);
    }
    // A new console session after a restart hears the dock's events again.
    auto store = openStore();
    store->addEvent("A", event("2026-01-02T03:04:06.000Z", "attach", 3, 5121));
    store->addEvent("A", event("2026-01-02T03:05:04.000Z", "attach", 3, 5121));
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE dock_id = 'A'")[0][0], expected);
    const json pending = waitFor(*store, &Store::pending, 100);
    // Pending holds every event that has not been uploaded: A's stored ones plus B's single event.
    EXPECT_EQ(pending["events"].size(), expected + 1);
}
