// What the docks' JSON becomes in the history file, and how often.
#include "StoreFixture.h"

using namespace storetest;

namespace {

json portsStatus(std::initializer_list<std::pair<int, const char*>> ports, double currentA = 0.5) {
    json list = json::array();
    for (const auto& [port, state] : ports) list.push_back({{"port", port}, {"state", state}, {"currentA", currentA}});
    return {{"hostAttached", true}, {"environment", {{"temperatureC", 31.5}, {"busVoltageV", 5.08}}}, {"ports", list}};
}

}  // namespace

TEST_F(StoreTest, PortSampleColumnsFromTheStatus) {
    struct Case {
        const char* port;     // one element of "ports"
        const char* columns;  // [state, current_ma, energy_wh, battery_percent, device_name]
    };
    const Case cases[] = {
        {R"({"state":"charging","currentA":2.3456,"energyWh":1.5})", R"(["charging",2346,1.5,null,null])"},
        {R"({"state":"charging","currentA":0.0005})", R"(["charging",1,null,null,null])"},
        {R"({"state":"charging","currentA":0.9995})", R"(["charging",1000,null,null,null])"},
        {R"({"state":"charging","currentA":-1.2})", R"(["charging",-1199,null,null,null])"},
        {R"({"state":"charging","currentA":2})", R"(["charging",2000,null,null,null])"},
        {R"({"state":"charging","currentA":null})", R"(["charging",null,null,null,null])"},
        {R"({"state":"charging","currentA":1e300})", R"(["charging",null,null,null,null])"},
        {R"({"state":"charging","currentA":-1e300})", R"(["charging",null,null,null,null])"},
        {R"({"state":"charging","currentA":"2"})", R"(["charging",null,null,null,null])"},
        {R"({"state":""})", R"([null,null,null,null,null])"},
        {R"({})", R"([null,null,null,null,null])"},
        {R"({"state":"charging","device":{"name":"Pixel","details":{"battery":{"percent":87.9}}}})",
         R"(["charging",null,null,87,"Pixel"])"},
        {R"({"state":"charging","device":{"name":"","details":{"battery":{"percent":40}}}})",
         R"(["charging",null,null,40,null])"},
        {R"({"state":"charging","device":{"name":"Pad","details":{"battery":{"percent":null}}}})",
         R"(["charging",null,null,null,"Pad"])"},
        {R"({"state":"charging","device":{"name":"Pad","details":{"battery":null}}})",
         R"(["charging",null,null,null,"Pad"])"},
        {R"({"state":"charging","device":{"name":"Pad","details":null}})", R"(["charging",null,null,null,"Pad"])"},
        {R"({"state":"charging","device":{"details":{"battery":{"percent":1e30}}}})",
         R"(["charging",null,null,null,null])"},
        {R"({"state":"charging","device":{"details":{"battery":{"percent":18446744073709551615}}}})",
         R"(["charging",null,null,null,null])"},
        {R"({"state":"charging","device":null})", R"(["charging",null,null,null,null])"},
    };
    auto store = openStore();
    int port = 0;
    for (const auto& c : cases) {
        json element = json::parse(c.port);
        element["port"] = ++port;
        store->addStatus("A", {{"ports", {element}}});
        EXPECT_EQ(rows("SELECT state, current_ma, energy_wh, battery_percent, device_name FROM port_samples "
                       "WHERE port = " +
                       std::to_string(port)),
                  json::array({json::parse(c.columns)}))
            << c.port;
    }
}

TEST_F(StoreTest, EventAndBoardColumns) {
    struct Case {
        const char* event;
        const char* columns;  // [at, type, port, since_boot]; "now" stands for the clock
    };
    const std::int64_t now = clock->wallSeconds();
    const Case cases[] = {
        {R"({"at":"2026-01-02T03:04:05.678Z","type":"attach","port":3,"sinceBootSeconds":5121})",
         R"([1767323045,"attach",3,5121])"},
        {R"({"at":"2026-13-01T00:00:00Z","type":"x"})", R"([1798761600,"x",0,null])"},
        {R"({"at":null,"type":"detach","port":2})", R"(["now","detach",2,null])"},
        {R"({"at":"yesterday","sinceBootSeconds":7.9})", R"(["now","",0,7])"},
        {R"({"at":""})", R"(["now","",0,null])"},
        {R"({"port":4294967299})", R"(["now","",3,null])"},
        {R"({"sinceBootSeconds":1e300})", R"(["now","",0,null])"},
    };
    auto store = openStore();
    int id = 0;
    for (const auto& c : cases) {
        store->addEvent("A", json::parse(c.event));
        json expected = json::parse(c.columns);
        if (expected[0] == "now") expected[0] = now;
        EXPECT_EQ(rows("SELECT at, type, port, since_boot FROM events WHERE id = " + std::to_string(++id)),
                  json::array({expected}))
            << c.event;
    }

    store->addStatus("A", {{"hostAttached", true}, {"environment", {{"temperatureC", 31}, {"busVoltageV", 5.08}}}});
    store->addStatus("B", {{"environment", {{"temperatureC", nullptr}}}});
    store->addStatus("C", json::object());
    EXPECT_EQ(rows("SELECT dock_id, at, temperature_c, bus_voltage_v, host_attached FROM board_samples ORDER BY id"),
              (json{{"A", now, 31.0, 5.08, 1}, {"B", now, nullptr, nullptr, 0}, {"C", now, nullptr, nullptr, 0}}));
}

TEST_F(StoreTest, DockRowKeepsItsFirstSighting) {
    auto store = openStore();
    const std::int64_t first = clock->wallSeconds();
    store->noteDock("A", json::parse(R"({"serialNumber":"0042","model":"CK10","config":{"name":"Desk"}})"));
    clock->advance(10s);
    store->noteDock("A", json::parse(R"({"serialNumber":"","model":"CK10","config":"Desk"})"));
    EXPECT_EQ(rows("SELECT dock_id, serial_number, model, name, first_seen, last_seen FROM docks"),
              (json{{"A", nullptr, "CK10", nullptr, first, first + 10}}));
    store->noteDock("A", json::parse(R"({"config":{"name":"Shelf"}})"));
    EXPECT_EQ(rows("SELECT serial_number, model, name FROM docks"), (json{{nullptr, nullptr, "Shelf"}}));
}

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
    store->addStatus("A", portsStatus({{1, "standby"}}, 1.0));
    EXPECT_EQ(count("port_samples"), 12);

    // Another dock has throttles of its own.
    store->addStatus("B", portsStatus({{1, "standby"}}));
    EXPECT_EQ(count("board_samples"), 3);
    EXPECT_EQ(count("port_samples"), 13);
}

TEST_F(StoreTest, AnEventTheDockRepeatsIsStoredOnce) {
    // The dock's own time of the event is what tells a repeat from a new one;
    // the wall time worked out from its uptime may be off by a second or so.
    const auto event = [](const char* at, const char* type, int port, json sinceBoot) {
        json e = {{"at", at}, {"type", type}, {"port", port}};
        if (!sinceBoot.is_null()) e["sinceBootSeconds"] = sinceBoot;
        return e;
    };
    struct Case {
        const char* what;
        json event;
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
        {"no dock time", event("2026-01-02T03:04:05.000Z", "attach", 3, nullptr), true},
        {"no dock time again", event("2026-01-02T03:04:05.000Z", "attach", 3, nullptr), true},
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
    EXPECT_EQ(pending["events"].size(), expected + 1);
}
