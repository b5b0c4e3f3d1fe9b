// The record stream: the watchdog, refusals, the dock state and its JSON views,
// and the dock's events.

#include "core/IsoTime.h"
#include "records_harness_test.h"
#include "session_harness_test.h"

#include <cstdint>
#include <limits>

namespace sessiontest {
namespace {

// Real timings, and a dock whose records carry no identity. The watchdog must stop and restart the
// stream.
TEST_F(SessionTest, WatchdogRestartsAStreamThatNeverNamesItselfAtRealTimings) {
    dock->setNamed(false);
    startSession();
    auto first = runUntilCommand("stream 1000", 3s);
    ASSERT_TRUE(first);
    // Times are read after runUntil returns, so each includes up to one 5 ms run slice of
    // lateness.
    const auto streamed = std::chrono::steady_clock::now();
    auto quit = runUntilCommand("q", 6s, *first + 1);
    ASSERT_TRUE(quit);
    const auto quitAt = std::chrono::steady_clock::now();
    auto again = runUntilCommand("stream 1000", 4s, *quit + 1);
    ASSERT_TRUE(again);
    const auto againAt = std::chrono::steady_clock::now();

    // Nothing goes out between the first stream command and "q", or between "q" and the restarted
    // stream.
    EXPECT_EQ(*quit, *first + 1);
    EXPECT_EQ(*again, *quit + 1);
    // "q" on the second watchdog tick that finds the dock unnamed, the stream one tick later.
    EXPECT_GE(quitAt - streamed, 1900ms);
    EXPECT_LE(quitAt - streamed, 4300ms);
    EXPECT_GE(againAt - quitAt, 1900ms);
    EXPECT_LE(againAt - quitAt, 2400ms);
    // Only one restart has happened by the end, so there is exactly one warning.
    EXPECT_EQ(log.count(" WARN  Dock d1: streaming but hasn't named itself; restarting the stream\n"), 1u);
    const std::string received = dock->received();
    // The received bytes end with "q" and the stream command, so nothing else was written after
    // the restart.
    const std::string tail = "\r\nq\r\nstream 1000\r\n";
    ASSERT_GE(received.size(), tail.size());
    EXPECT_EQ(received.substr(received.size() - tail.size()), tail);
    // The records without an identity still fill the dock state.
    EXPECT_EQ(session->state().portStates().size(), 4u);
    // The restart does not change anything about the dock: it still sends no identity.
    EXPECT_FALSE(session->state().named());
}

// Muted records means nothing arrives after the stream command, so the dock never names itself.
TEST_F(SessionTest, StreamingDockThatSendsNothingIsRestartedEachCycle) {
    dock->setRecordsMuted(true);
    startSession(quick());
    // Three stream commands mean at least two restarts, and each one is preceded by a "q" and a
    // warning.
    ASSERT_TRUE(runUntil([&] { return dock->countOf("stream 1000") >= 3; }, 8s));
    EXPECT_GE(dock->countOf("q"), 2u);
    EXPECT_GE(log.count("streaming but hasn't named itself; restarting the stream"), 2u);
    EXPECT_FALSE(session->state().named());
    // With no records at all, there are no port states and no uptime.
    EXPECT_TRUE(session->state().portStates().empty());
    EXPECT_FALSE(session->state().uptimeSeconds());

    // Once the records come, the dock names itself and the restarts end.
    dock->setRecordsMuted(false);
    ASSERT_TRUE(runUntilNamed());
    // The count is taken once named. Over 1.5 s several 300 ms watchdog ticks pass, and none may
    // restart the stream.
    const size_t streams = dock->countOf("stream 1000");
    runFor(1500ms);
    EXPECT_EQ(dock->countOf("stream 1000"), streams);
    EXPECT_TRUE(seam().streaming());
}

// Both refusal forms, an error code and the "is not valid" line, are treated as a refused stream.
TEST_F(SessionTest, RefusedStreamIsSentAgainByTheWatchdog) {
    struct Case {
        DockSim::Refusal how;
        std::string logged;
    };
    const Case cases[] = {
        {DockSim::Refusal::Code, " WARN  Dock d1: stream refused (*E 12)\n"},
        {DockSim::Refusal::NotValid, " WARN  Dock d1: stream refused ('stream' is not valid)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        dock->unplug();
        dock->plug();
        dock->clearLog();
        // The simulator refuses the first two stream commands and accepts the third.
        dock->refuse("stream", c.how, 2);
        startSession(quick());
        ASSERT_TRUE(runUntilLogged(c.logged, 3s));
        ASSERT_TRUE(runUntilNamed(5s));
        // Two refusals give two warnings, and the third stream command is accepted.
        EXPECT_EQ(log.count(c.logged), 2u);
        // The refusal clears the stream flag without a "q"; the watchdog simply asks again.
        EXPECT_EQ(dock->commands(), (std::vector<std::string>{"bd", "settings_display", "host", "stream 1000",
                                                              "stream 1000", "stream 1000"}));
        closeSession();
    }
}

// The answer to "host" arrives 1.3 s late, so stream records for more than one interval come in
// while it is pending.
TEST_F(SessionTest, RecordsDuringACommandAreNotPartOfItsReply) {
    startSession();
    ASSERT_TRUE(runUntilNamed());
    // The answer takes longer than a stream interval, so records arrive in between.
    dock->late("host", 1300ms, 1);
    DockSim::Port charging;
    charging.state = "C";
    charging.milliamps = "700";
    // Port 3 charging is a change a record will carry while the command waits, so its effect can
    // be seen.
    dock->setPort(3, charging);
    auto answer = ask("host");
    ASSERT_TRUE(runUntil([&] { return answer->done; }, 3s));
    // The reply holds only the echo and the answer line. The records that came in between were
    // kept out of it.
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"host", "Host: 1"}));
    // Those records were still applied to the dock state.
    EXPECT_EQ(portState(3).state, 'C');
    EXPECT_TRUE(seam().streaming());
}

TEST_F(SessionTest, ARefusalWhileStreamingStopsTheStreamAndIsStillAReplyLine) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    const size_t streams = dock->countOf("stream 1000");
    // ask sends at once with no retries. The answer line is both the command's reply and a stream
    // refusal.
    auto answer = ask("frobnicate");
    ASSERT_TRUE(runUntil([&] { return answer->done; }, 2s));
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"frobnicate", "'frobnicate' is not valid"}));
    EXPECT_TRUE(log.contains(" WARN  Dock d1: stream refused ('frobnicate' is not valid)\n"));
    // The watchdog asks for the stream again.
    ASSERT_TRUE(runUntil([&] { return dock->countOf("stream 1000") > streams; }, 2s));
    // The last command is the stream itself, with no "q" before it, since the refusal already left
    // the dock not streaming.
    EXPECT_EQ(dock->commands().back(), "stream 1000");
}

TEST_F(SessionTest, ViewsOfAFreshSession) {
    // This session is never started. It is built with default timings, and no link or records ever
    // reach it.
    DockSession fresh(io, "d9");
    // Every reading is null and there are no ports. The link block still reads online over usb,
    // and keys come out sorted as nlohmann::json's default objects order them.
    EXPECT_EQ(fresh.status().dump(),
              R"({"environment":{"busVoltageFlags":null,"busVoltageMaxV":null,"busVoltageMinV":null,)"
              R"("busVoltageV":null,"temperatureC":null,"temperatureFlags":null,"temperatureMaxC":null,)"
              R"("temperatureMinC":null},"hostAttached":false,)"
              R"("link":{"detail":"USB serial","online":true,"transport":"usb"},"ports":[],"syncingPorts":0,)"
              R"("uptimeSeconds":null})");
    // The address is echoed from the argument. The name is empty, there is no port map, the mode
    // is charge and the update interval is 1 second.
    EXPECT_EQ(fresh.config("/dev/ttyUSB9").dump(),
              R"({"address":"/dev/ttyUSB9","name":"","portMap":[],"portMode":"charge","portModes":[],)"
              R"("transport":"usb","updateIntervalSeconds":1})");
    // A fresh session gives null firmware and an empty event list.
    EXPECT_TRUE(fresh.firmware().is_null());
    EXPECT_EQ(fresh.events().dump(), "[]");
}

TEST_F(SessionTest, StreamingDockViewsAreExact) {
    DockSim::Readings readings;
    // The temperature flags text is passed through as a string, while the bus voltage flags, never
    // set, stay null.
    readings.tflags = "hot";
    dock->setReadings(readings);
    // Builds a port from raw record fields. "x" gives an unreadable value and "" a missing one.
    auto port = [](std::string pd, std::string maxw, std::string map, std::string st, std::string ma, std::string wh,
                   std::string tatt, std::string tful) {
        DockSim::Port p;
        p.powerDelivery = pd;
        p.maxWatts = maxw;
        p.map = map;
        p.state = st;
        p.milliamps = ma;
        p.wattHours = wh;
        p.attachedSeconds = tatt;
        p.fullSeconds = tful;
        return p;
    };
    dock->setPort(1, port("1", "27", "", "B", "0", "", "", ""));
    dock->setPort(2, port("1", "60", "5", "C", "512", "1.25", "600", ""));
    // On port 3, maxWatts "x" and wattHours "x" become null, and powerDelivery "0" becomes false.
    dock->setPort(3, port("0", "x", "", "S", "1500", "x", "60", ""));
    dock->setPort(4, port("x", "15", "", "F", "", "10.5", "7200", "3600"));
    // Port five has no capabilities record. Its powerDelivery and maxPowerW stay null, and state
    // "X" reads as "empty".
    DockSim::Port five = port("", "", "", "X", "", "", "", "");
    five.capabilities = false;
    dock->setPort(5, five);
    dock->setSettings(
        {{"local_name", "Bench"}, {"product_name", "Desk dock"}, {"sync_chrg", "1 0 0 0"}, {"remap_ports", "0 1 2 3"}});
    // Extra lines sent with every record set: the expected views show no trace of either.
    dock->setExtraRecords({"X not a record", "E 3 lost=1"});
    // A board with the fifth port on the second inner hub.
    dock->setBoardReply({"Ports: 5", "Nodes: 3", "Sync: 1", "Temp: 1", "EXTPSU: 0", "Hub 1 Port 1 Hub 2",
                         "Hub 1 Port 2 Hub 3", "Hub 1 Port 4 Control", "Hub 2 Port 1 Port 1", "Hub 2 Port 2 Port 2",
                         "Hub 2 Port 3 Port 3", "Hub 2 Port 4 Port 4", "Hub 3 Port 1 Port 5"});

    startSession(quick());
    // Five port states, because this board reports a fifth port.
    ASSERT_TRUE(runUntil([&] { return session->state().named() && session->state().portStates().size() == 5; }, 5s));
    // One more interval, so every record has been applied at least once.
    const int sets = dock->recordSets();
    ASSERT_TRUE(runUntil([&] { return dock->recordSets() > sets; }, 3s));
    // The short run lets the lines of that last set be handled before the views are read.
    runFor(100ms);

    // Hub 2 ports 1 and 4 are dock ports 1 and 4; the control adapter's hub port and an
    // unknown one place nothing.
    session->setUsbDevices({{{1, 4}, recordtest::shown({{"name", "adapter"}})},
                            {{2, 1}, recordtest::shown({{"name", "phone"}})},
                            {{2, 4}, recordtest::shown({{"name", "tablet"}})},
                            {{2, 9}, recordtest::shown({{"name", "lost"}})}});

    // currentA is milliamps over 1000: 512 gives 0.512 and 1500 gives 1.5. The phone and tablet
    // land on ports 1 and 4, and port 5 is "empty".
    EXPECT_EQ(session->status().dump(),
              R"({"environment":{"busVoltageFlags":null,"busVoltageMaxV":5.12,"busVoltageMinV":5.01,)"
              R"("busVoltageV":5.08,"temperatureC":31.5,"temperatureFlags":"hot","temperatureMaxC":33.5,)"
              R"("temperatureMinC":24.0},"hostAttached":true,)"
              R"("link":{"detail":"USB serial","online":true,"transport":"usb"},"ports":[)"
              R"({"connector":null,"currentA":0.0,"device":{"name":"phone"},"energyWh":null,"fault":null,)"
              R"("finishedSeconds":null,"maxPowerW":27.0,"port":1,"powerDelivery":true,"sessionSeconds":null,)"
              R"("state":"standby"},)"
              R"({"connector":null,"currentA":0.512,"device":null,"energyWh":1.25,"fault":null,)"
              R"("finishedSeconds":null,"maxPowerW":60.0,"port":2,"powerDelivery":true,"sessionSeconds":600,)"
              R"("state":"charging"},)"
              R"({"connector":null,"currentA":1.5,"device":null,"energyWh":null,"fault":null,)"
              R"("finishedSeconds":null,"maxPowerW":null,"port":3,"powerDelivery":false,"sessionSeconds":60,)"
              R"("state":"charging"},)"
              R"({"connector":null,"currentA":0.0,"device":{"name":"tablet"},"energyWh":10.5,"fault":null,)"
              R"("finishedSeconds":3600,"maxPowerW":15.0,"port":4,"powerDelivery":true,"sessionSeconds":7200,)"
              R"("state":"charged"},)"
              R"({"connector":null,"currentA":0.0,"device":null,"energyWh":null,"fault":null,)"
              R"("finishedSeconds":null,"maxPowerW":null,"port":5,"powerDelivery":null,"sessionSeconds":null,)"
              R"("state":"empty"}],"syncingPorts":1,"uptimeSeconds":5000})");
    // The name Bench comes from local_name, and portModes follows sync_chrg port by port.
    EXPECT_EQ(session->config("/dev/ttyUSB0").dump(),
              R"({"address":"/dev/ttyUSB0","name":"Bench","portMap":[1,5,3,4],"portMode":"charge_sync",)"
              R"("portModes":["charge_sync","charge","charge","charge"],"transport":"usb",)"
              R"("updateIntervalSeconds":1})");
    // Version and bootloader come from the simulated dock. There is no history, no available
    // update and the update is idle.
    EXPECT_EQ(session->firmware().dump(),
              R"({"available":null,"bootloader":"1.1","history":[],)"
              R"("installed":{"installedAt":null,"version":"2.4.1"},"update":{"percent":0,"state":"idle"}})");
    // A board map is known: no warning about matching devices.
    EXPECT_FALSE(log.contains("no board map"));

    // Readings that go away empty their members; a later record replaces a port whole.
    DockSim::Readings sparse;
    sparse.v5 = "x";
    // Unreadable and empty readings. The uptime moves to 5002 so the wait below can tell when this
    // set has been applied.
    sparse.v5min = sparse.v5max = sparse.t = sparse.tmin = sparse.tmax = sparse.host = "";
    sparse.uptime = 5002;
    dock->setReadings(sparse);
    // Port 2's new state record empties its current, energy and session time.
    dock->setPort(2, port("", "x", "", "F", "", "", "", ""));
    // Waiting on both values ensures the readings and the port record are from the new set.
    ASSERT_TRUE(runUntil([&] { return session->state().uptimeSeconds() == 5002 && portState(2).state == 'F'; }, 3s));
    auto status = session->status();
    EXPECT_EQ(status["environment"].dump(),
              R"({"busVoltageFlags":null,"busVoltageMaxV":null,"busVoltageMinV":null,"busVoltageV":null,)"
              R"("temperatureC":null,"temperatureFlags":null,"temperatureMaxC":null,"temperatureMinC":null})");
    EXPECT_EQ(status["hostAttached"], false);
    // maxPowerW stays 60.0 and powerDelivery true, although this record's maxWatts is "x".
    EXPECT_EQ(status["ports"][1].dump(),
              R"({"connector":null,"currentA":0.0,"device":null,"energyWh":null,"fault":null,)"
              R"("finishedSeconds":null,"maxPowerW":60.0,"port":2,"powerDelivery":true,"sessionSeconds":null,)"
              R"("state":"charged"})");
}

TEST_F(SessionTest, DevicesWithoutABoardMapWarnOnce) {
    // "Ports: 0" is an unusable board, so the session streams with no board map.
    dock->setBoardReply({"Ports: 0"});
    startSession(quick());
    ASSERT_TRUE(runUntilNamed(5s));
    session->setUsbDevices({{{1, 3}, recordtest::shown({{"name", "phone"}})}});
    // A second, different device list is given, but the warning is not repeated.
    session->setUsbDevices({{{1, 4}, recordtest::shown({{"name", "phone"}})}});
    EXPECT_EQ(log.count(" WARN  Dock d1: no board map, so devices on the USB tree can't be matched to ports; "
                        "the dock didn't answer 'bd'\n"),
              1u);
    const auto status = session->status();
    ASSERT_EQ(status["ports"].size(), 4u);
    // No device can be placed on any port without a board map.
    for (const auto& p : status["ports"]) EXPECT_TRUE(p["device"].is_null());
}

// Every reading is a text that parses to NaN, an infinity or an out-of-range value. Each must read
// as no value.
TEST_F(SessionTest, NumbersThatAreNotFiniteAreNoValue) {
    DockSim::Readings readings;
    readings.v5 = "nan";
    readings.v5min = "inf";
    readings.v5max = "-inf";
    readings.t = "1e999";
    readings.tmin = "INFINITY";
    readings.tmax = "nan(1)";
    dock->setReadings(readings);
    startSession(quick());
    // Waiting for port 1's capabilities means the first full record set has been applied.
    ASSERT_TRUE(runUntil([&] { return session->state().named() && portCaps(1).maxPowerW.has_value(); }, 5s));
    EXPECT_EQ(portCaps(1).maxPowerW, 27.0);

    DockSim::Port odd;
    odd.maxWatts = "inf";
    odd.state = "C";
    odd.milliamps = "nan";
    odd.wattHours = "-inf";
    odd.attachedSeconds = "5";
    dock->setPort(1, odd);
    // sessionSeconds 5 shows that the odd record has been applied.
    ASSERT_TRUE(runUntil([&] { return portState(1).sessionSeconds == 5; }, 3s));
    // A "nan" current reads as 0.0 and a "-inf" energy as no value. An "inf" maxWatts leaves the
    // earlier 27.0 in place.
    EXPECT_EQ(portState(1).currentA, 0.0);
    EXPECT_FALSE(portState(1).energyWh);
    EXPECT_EQ(portCaps(1).maxPowerW, 27.0);
    EXPECT_FALSE(session->state().busVoltageV());
    EXPECT_FALSE(session->state().busVoltageMinV());
    EXPECT_FALSE(session->state().busVoltageMaxV());
    EXPECT_FALSE(session->state().temperatureC());
    EXPECT_FALSE(session->state().temperatureMinC());
    EXPECT_FALSE(session->state().temperatureMaxC());
    // The uptime is a plain integer, untouched by the bad readings.
    EXPECT_EQ(session->state().uptimeSeconds(), 5000);
}

TEST_F(SessionTest, QuiesceStopsTheStreamAndTheWatchdog) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    const size_t before = dock->commands().size();
    // quiesce clears the streaming flag at once, before the loop runs.
    session->quiesce();
    EXPECT_FALSE(seam().streaming());
    runFor(1s);
    auto commands = dock->commands();
    // Exactly one more command, a "q", goes out in a whole second, so the watchdog sent no new
    // stream command.
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_EQ(commands.back(), "q");
    EXPECT_FALSE(dock->streaming());
    // Not streaming any more: a second quiesce writes nothing.
    session->quiesce();
    runFor(700ms);
    // Still one: neither the second quiesce nor the watchdog wrote anything.
    EXPECT_EQ(dock->commands().size(), before + 1);
}

TEST_F(SessionTest, EventsAreDeduplicatedCappedAndTimed) {
    DockSim::Readings readings;
    readings.uptime = 5181;
    dock->setReadings(readings);
    // An event with no port. Its seen-key "7/b/0" below shows the missing port as 0.
    dock->addEvent({7, "b", std::nullopt});
    // 300 plug events with tm 4000 to 4299, on ports cycling 1 to 4. The last, 4299, has port 1 +
    // 299 % 4 = 4.
    for (int i = 0; i < 300; ++i) dock->addEvent({4000 + i, "plug", 1 + i % 4});
    // Not events: no time, an unreadable time, no type.
    dock->setExtraRecords({"T type=a port=1", "T tm=x type=a", "T tm=7 type="});

    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    const int sets = dock->recordSets();
    // Two more sets mean every event has been received at least twice.
    ASSERT_TRUE(runUntil([&] { return dock->recordSets() >= sets + 2; }, 4s));
    runFor(100ms);

    // 301 distinct events arrived, repeated on every interval: the last 200 are kept.
    auto taken = recordtest::asJson(session->takeNewEvents());
    // 301 distinct events with a cap of 200 drop the first 101: the tm 7 event and 4000 to 4099.
    // That leaves 4100 as the front.
    ASSERT_EQ(taken.size(), 200u);
    EXPECT_EQ(taken.front()["sinceBootSeconds"], 4100);
    EXPECT_EQ(taken.back()["sinceBootSeconds"], 4299);
    EXPECT_EQ(taken.back()["type"], "plug");
    EXPECT_EQ(taken.back()["port"], 4);
    // "at" is a string because the dock reported an uptime.
    EXPECT_TRUE(taken.back()["at"].is_string());
    EXPECT_EQ(session->events().size(), 200u);
    // The seen set keeps all 301 keys, so events dropped by the cap are not taken again when
    // repeated.
    EXPECT_EQ(seam().eventLog().seen().size(), 301u);
    EXPECT_EQ(seam().eventLog().seen().count("7/b/0"), 1u);
    // takeNewEvents drains, so a second call right away returns nothing.
    EXPECT_TRUE(session->takeNewEvents().empty());

    // The same event twice in one interval is one event; another port makes another.
    const auto before = std::chrono::system_clock::now();
    dock->addEvent({5121, "a", 3});
    dock->addEvent({5121, "a", 3});
    dock->addEvent({5121, "a", 4});
    std::vector<nlohmann::json> fresh;
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& e : session->takeNewEvents()) fresh.push_back(tavrel::EventLog::toJson(e));
            return fresh.size() >= 2;
        },
        3s));
    const auto after = std::chrono::system_clock::now();
    const int setsNow = dock->recordSets();
    // Two further sets show that the repeats in later intervals bring no new events.
    ASSERT_TRUE(runUntil([&] { return dock->recordSets() >= setsNow + 2; }, 4s));
    runFor(100ms);
    EXPECT_TRUE(session->takeNewEvents().empty());

    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0]["port"], 3);
    EXPECT_EQ(fresh[1]["port"], 4);
    // 5181 - 5121: sixty seconds before the moment it was recorded.
    for (const auto& e : fresh) {
        // Four members each: at, port, sinceBootSeconds and type.
        EXPECT_EQ(e.size(), 4u);
        EXPECT_EQ(e["type"], "a");
        EXPECT_EQ(e["sinceBootSeconds"], 5121);
        ASSERT_TRUE(e["at"].is_string());
        const std::string at = e["at"];
        // ISO strings of one format compare in time order. A millisecond of slack is allowed below
        // the earliest bound.
        EXPECT_GE(at, tavrel::isoTime(before - std::chrono::seconds(60) - std::chrono::milliseconds(1)));
        EXPECT_LE(at, tavrel::isoTime(after - std::chrono::seconds(60)));
    }
    auto kept = session->events();
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.back(), fresh[1]);
    // Two new events push 4100 and 4101 out, so kept[0] to kept[197] are 4102 to 4299 and the two
    // new ones follow.
    EXPECT_EQ(kept[197]["sinceBootSeconds"], 4299);
}

TEST_F(SessionTest, EventTimesNeedAnUptimeAndNeverOverflow) {
    DockSim::Readings readings;
    // Without an uptime there is no boot time to count from.
    readings.uptime.reset();
    dock->setReadings(readings);
    dock->addEvent({10, "boot", 1});
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    std::vector<nlohmann::json> events;
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& e : session->takeNewEvents()) events.push_back(tavrel::EventLog::toJson(e));
            return !events.empty();
        },
        3s));
    ASSERT_EQ(events.size(), 1u);
    // Without an uptime, "at" is null while the other fields are kept.
    EXPECT_EQ(events[0].dump(), R"({"at":null,"port":1,"sinceBootSeconds":10,"type":"boot"})");

    // Dock-supplied extremes: the arithmetic must not overflow; out of range gives no time.
    const int64_t max = std::numeric_limits<int64_t>::max();
    readings.uptime = max;
    dock->setReadings(readings);
    dock->clearEvents();
    dock->addEvent({-5, "far", 1});           // uptime - tm overflows
    dock->addEvent({0, "old", 2});            // fits in seconds, not in microseconds
    dock->addEvent({max - 10, "recent", 3});  // ten seconds ago
    events.clear();
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& e : session->takeNewEvents()) events.push_back(tavrel::EventLog::toJson(e));
            return events.size() >= 3;
        },
        3s));
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(events.size(), 3u);
    // For tm -5 the age max + 5 overflows, and for tm 0 the age does not fit in microseconds. Both
    // give no time.
    EXPECT_TRUE(events[0]["at"].is_null()) << events[0];
    EXPECT_TRUE(events[1]["at"].is_null()) << events[1];
    ASSERT_TRUE(events[2]["at"].is_string()) << events[2];
    const std::string at = events[2]["at"];
    // An age of max - (max - 10) = 10 seconds, so "at" lies ten seconds before the moment of
    // capture.
    EXPECT_GE(at, tavrel::isoTime(before - std::chrono::seconds(10) - std::chrono::milliseconds(1)));
    EXPECT_LE(at, tavrel::isoTime(after - std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sessiontest
