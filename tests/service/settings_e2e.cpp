// "dock.setConfig" through the real tavrel binary against a simulated dock: what
// goes down the console, when, and what clients are told.
#include "streaming_dock_e2e.h"

#include <fstream>
#include <functional>

using namespace tavtest;
using nlohmann::json;

namespace {

using Commands = std::vector<std::string>;

// Fixture for the dock.setConfig tests. It adds to StreamingDockE2E, whose start() brings up
// tavrel against one simulated four-port dock and then empties the dock's command log and the
// client's notification queue.
class SettingsE2E : public StreamingDockE2E {
protected:
    // Returns the whole JSON-RPC response, holding either "result" or "error". Callers check that
    // it is present before reading it, and then look under "result" or "error" themselves.
    std::optional<json> setConfig(const json& config) {
        return client->call("dock.setConfig", {{"dockId", kDockId}, {"config", config}});
    }

    // The dock takes the name, but its listing does not come (fault) before the change
    // gives up on it. `reads` is how many listings are asked for in all: the change's,
    // and the re-read's unless a late listing came before the re-read's watchdog tick.
    void listingNeverCame(const std::function<void(DockSim&)>& fault, std::pair<std::size_t, std::size_t> reads) {
        // The fault is set after start(), so the start-up exchange runs normally and only listings
        // asked for later are affected.
        start();
        fault(*dock);
        ASSERT_TRUE(setConfig({{"name", "Bench"}}));
        // The warning must match exactly, from its leading space to its newline. FTA1 is kDockId.
        EXPECT_TRUE(tavrel->process().waitForErr(" WARN  Dock FTA1: no reply to 'settings_display'\n", 5s));
        // Clients hear of it, with the settings as the service last read them.
        auto changed = client->waitNotification("dock.changed", 2s);
        ASSERT_TRUE(changed);
        // "Desk dock" is the name the simulator starts with, as the first assertion of
        // NameChangeWhileStreaming checks.
        EXPECT_EQ((*changed)["params"]["dock"]["config"]["name"], "Desk dock");
        EXPECT_TRUE(tavrel->process().waitForErr(
            " WARN  Dock FTA1: settings change abandoned: no answer to 'settings_display'\n", 2s));
        // Then the settings are read again, and clients see what the dock holds.
        changed = client->waitNotification("dock.changed", 5s);
        ASSERT_TRUE(changed);
        EXPECT_EQ((*changed)["params"]["dock"]["config"]["name"], "Bench");
        EXPECT_EQ(listed()["config"]["name"], "Bench");
        // The stream comes back, and nothing more is asked.
        ASSERT_TRUE(dock->waitForCommand("stream 1000", 4s));
        // 2.5 s covers more than one 2 s watchdog tick, so any further listing request or
        // dock.changed would show up here.
        client->pump(2500ms);
        EXPECT_EQ(queuedMethods(), Commands{});
        // With {2, 2} the two listings must both be asked for. With {1, 2} either count passes,
        // because whether the re-read asks again depends on when the late listing lands.
        EXPECT_GE(dock->countOf("settings_display"), reads.first);
        EXPECT_LE(dock->countOf("settings_display"), reads.second);
        // "settings not saved" is the warning for a failed change. A listing that never came is
        // reported only as abandoned.
        EXPECT_EQ(tavrel->process().err().find("settings not saved"), std::string::npos);
    }
};

// Builds the expected error object, with the reason under "data". nlohmann::json compares objects
// by key, so key order in the literal does not matter.
json errorOf(const std::string& reason, int code, const std::string& message) {
    return {{"code", code}, {"data", {{"reason", reason}}}, {"message", message}};
}

}  // namespace

TEST_F(SettingsE2E, NameChangeWhileStreaming) {
    start();
    // Kept whole so the reply's config can be compared against it in one assertion.
    const json before = listed()["config"];
    ASSERT_EQ(before["name"], "Desk dock");

    auto response = setConfig({{"name", "Bench"}});
    ASSERT_TRUE(response);
    // Answered before the dock has heard of it, and announced only once it has.
    EXPECT_EQ((*response)["result"], json({{"config", before}}));
    // No dock.changed is queued at reply time. Contrast
    // ChangeThatWritesNothingIsAnnouncedBeforeTheAnswer, where it arrives first.
    EXPECT_EQ(queuedMethods(), Commands{});
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["params"]["dock"]["config"]["name"], "Bench");
    EXPECT_EQ((*changed)["params"]["dock"]["id"], kDockId);

    ASSERT_TRUE(dock->waitForCommand("stream 1000", 2s));
    const auto log = dock->timedCommands();
    // The exact order is: "q" leaves stream mode, then unlock, the write, one listing as
    // read-back, and the stream restarted at 1000 ms.
    ASSERT_EQ(texts(log),
              (Commands{"q", "settings_unlock", "settings_set local_name Bench", "settings_display", "stream 1000"}));
    // The dock leaves stream mode before the first command comes; the rest follow each prompt.
    EXPECT_GE(between(log, 0, 1), 240ms);
    EXPECT_LE(between(log, 0, 1), 1000ms);
    EXPECT_LE(between(log, 1, 4), 1000ms);
    // Checks the raw bytes: each command ends in CRLF, with nothing extra between commands.
    EXPECT_EQ(dock->received(),
              "q\r\nsettings_unlock\r\nsettings_set local_name Bench\r\nsettings_display\r\n"
              "stream 1000\r\n");
    // The client's "name" is written to the dock as local_name.
    EXPECT_EQ(dock->settings().at("local_name"), "Bench");
    EXPECT_EQ(listed()["config"]["name"], "Bench");
}

TEST_F(SettingsE2E, AListingOpeningWithTheLineJustWrittenIsShownAtOnce) {
    // A dock that echoes every command but "settings_display": its listing's first line is
    // "settings_set local_name Bench", the very line written before it. The change is
    // saved and clients see the new name with the first "dock.changed".
    start([](DockSim& sim) {
        sim.setAnswersInOrder(true);
        // Every command except the listing is echoed, so the echo of the settings_set line reaches
        // the service just before the listing does.
        sim.setEchoed([](const std::string& line) { return line != "settings_display"; });
    });
    ASSERT_TRUE(setConfig({{"name", "Bench"}}));
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["params"]["dock"]["config"]["name"], "Bench");
    EXPECT_EQ(listed()["config"]["name"], "Bench");
    ASSERT_TRUE(dock->waitForCommand("stream 1000", 2s));
    client->pump(2500ms);
    // Exactly one listing was asked for: the first was taken, and no re-read followed.
    EXPECT_EQ(dock->countOf("settings_display"), 1u);
    // No WARN at all means the change was neither abandoned nor failed. stderr is printed when
    // this fails.
    EXPECT_EQ(tavrel->process().err().find("WARN"), std::string::npos) << tavrel->process().err();
}

TEST_F(SettingsE2E, ChangeThatWritesNothingIsAnnouncedBeforeTheAnswer) {
    start([](DockSim& sim) {
        // The dock already holds what the cases ask for. In sync_chrg, 1 stands for charge_sync
        // and 0 for charge (compare "settings_set sync_chrg 1 0 1 0" in
        // ModesAndNameWithANewInterval), so "1 0 0 0" matches the portModes below.
        auto settings = sim.settings();
        settings["local_name"] = "Bench";
        settings["sync_chrg"] = "1 0 0 0";
        sim.setSettings(settings);
    });
    // Every case here is answered with a result: values the dock already holds, the current
    // interval of 1, an unknown key, an empty object, and even null or a bare string.
    const json cases[] = {
        {{"name", "Bench"}},
        {{"portModes", {"charge_sync", "charge", "charge", "charge"}}},
        {{"portMode", "charge"}, {"portModes", {"charge_sync", "charge", "charge", "charge"}}},
        {{"portMap", {1, 2, 3, 4}}},
        {{"updateIntervalSeconds", 1}},
        {{"unknown", true}},
        json::object(),
        json(nullptr),
        json("Bench"),
    };
    for (const auto& config : cases) {
        // Labels any failure with the case's JSON.
        SCOPED_TRACE(config.dump());
        auto response = setConfig(config);
        ASSERT_TRUE(response);
        ASSERT_TRUE(response->contains("result")) << response->dump();
        EXPECT_EQ((*response)["result"]["config"]["name"], "Bench");
        // The completion ran inside the request: its notification came first.
        EXPECT_EQ(queuedMethods(), Commands{"dock.changed"});
    }
    client->pump(500ms);
    // After all nine cases, no command has reached the dock and its stream never stopped.
    EXPECT_EQ(dock->commands(), Commands{});
    EXPECT_TRUE(dock->streaming());
    EXPECT_EQ(tavrel->process().err().find("WARN"), std::string::npos) << tavrel->process().err();
}

TEST_F(SettingsE2E, RefusedRequestsWriteNothing) {
    start([](DockSim& sim) {
        auto settings = sim.settings();
        // Two fields here make the simulator a two-port dock, hence "this dock has 2" in the error
        // below.
        settings["sync_chrg"] = "0 0";
        sim.setSettings(settings);
    });
    const std::string control = "name must not contain control characters";
    const std::string modes = "portModes needs one entry per port; this dock has 2";
    const std::string modeWords = "portModes must be an array of \"charge\" or \"charge_sync\"";
    const std::string interval = "updateIntervalSeconds must be an integer from 1 to 60";
    const std::string longName = "name must be at most 64 bytes long";
    struct Case {
        json params;
        json error;
    };
    // Validation errors carry invalid_config, malformed params carry invalid_params, and both use
    // -32602, so only data.reason tells them apart. An unknown dockId gets -32001.
    const Case cases[] = {
        {{{"dockId", kDockId}, {"config", {{"portModes", {"charge_sync", "charge", "charge", "charge"}}}}},
         errorOf("invalid_config", -32602, modes)},
        {{{"dockId", kDockId}, {"config", {{"portMode", "charge_sync"}, {"updateIntervalSeconds", 5}}}},
         errorOf("invalid_config", -32602, modes)},
        {{{"dockId", kDockId}, {"config", {{"name", "Bench\r\nsettings_unlock"}}}},
         errorOf("invalid_config", -32602, control)},
        {{{"dockId", kDockId}, {"config", {{"name", "Bench\n"}}}}, errorOf("invalid_config", -32602, control)},
        {{{"dockId", kDockId}, {"config", {{"name", "Be\x1b[2Jnch"}}}}, errorOf("invalid_config", -32602, control)},
        {{{"dockId", kDockId}, {"config", {{"portModes", {"sync", "charge"}}}}},
         errorOf("invalid_config", -32602, modeWords)},
        {{{"dockId", kDockId}, {"config", {{"portModes", {"fast", "charge"}}}}},
         errorOf("invalid_config", -32602, modeWords)},
        {{{"dockId", kDockId}, {"config", {{"updateIntervalSeconds", 0}}}},
         errorOf("invalid_config", -32602, interval)},
        {{{"dockId", kDockId}, {"config", {{"updateIntervalSeconds", 61}}}},
         errorOf("invalid_config", -32602, interval)},
        {{{"dockId", kDockId}, {"config", {{"updateIntervalSeconds", "x"}}}},
         errorOf("invalid_config", -32602, interval)},
        {{{"dockId", kDockId}, {"config", {{"updateIntervalSeconds", 1.5}}}},
         errorOf("invalid_config", -32602, interval)},
        {{{"dockId", kDockId}, {"config", {{"name", std::string(200, 'n')}}}},
         errorOf("invalid_config", -32602, longName)},
        {{{"dockId", kDockId}, {"config", {{"name", std::string(1000000, 'n')}}}},
         errorOf("invalid_config", -32602, longName)},
        {{{"dockId", kDockId}}, errorOf("invalid_params", -32602, "dock.setConfig requires a parameter config")},
        {{{"config", {{"name", "Bench"}}}},
         errorOf("invalid_params", -32602, "dock.setConfig requires a string parameter dockId")},
        {{{"dockId", 7}, {"config", {{"name", "Bench"}}}},
         errorOf("invalid_params", -32602, "dock.setConfig requires a string parameter dockId")},
        {json::array({kDockId}),
         errorOf("invalid_params", -32602, "dock.setConfig requires a string parameter dockId")},
        {{{"dockId", "nope"}, {"config", {{"name", "Bench"}}}},
         errorOf("dock_not_found", -32001, "No dock with id nope")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto response = client->call("dock.setConfig", c.params);
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"], c.error);
    }
    // Once every refusal is in, nothing has been announced, sent to the dock, or changed in the
    // stream interval.
    client->pump(600ms);
    EXPECT_EQ(queuedMethods(), Commands{});
    EXPECT_EQ(dock->commands(), Commands{});
    EXPECT_EQ(dock->streamIntervalMs(), 1000);
    EXPECT_EQ(listed()["config"]["updateIntervalSeconds"], 1);
}

TEST_F(SettingsE2E, IntervalChangeStopsTheStreamAndTheWatchdogRestartsIt) {
    start();
    auto response = setConfig({{"updateIntervalSeconds", 5}});
    ASSERT_TRUE(response);
    // The reply already holds the new interval, and its dock.changed was queued ahead of it.
    EXPECT_EQ((*response)["result"]["config"]["updateIntervalSeconds"], 5);
    EXPECT_EQ(queuedMethods(), Commands{"dock.changed"});
    // Timed from the reply, because the stream is restarted at a watchdog tick rather than by the
    // change itself.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(dock->waitForCommand("stream 5000", 4s));
    // At the next watchdog tick, within its 2 s period.
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 2500ms);
    // Only "q" and the new stream command reach the dock. An interval-only change sends no
    // settings_ commands.
    EXPECT_EQ(dock->commands(), (Commands{"q", "stream 5000"}));
    client->pump(200ms);
    // 5 s becomes a 5000 ms stream interval.
    EXPECT_EQ(dock->streamIntervalMs(), 5000);
}

TEST_F(SettingsE2E, ModesAndNameWithANewInterval) {
    start();
    auto response = setConfig({{"updateIntervalSeconds", 2},
                               {"portModes", {"charge_sync", "charge", "charge_sync", "charge"}},
                               {"name", "Bench"}});
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->contains("result")) << response->dump();
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    const json& config = (*changed)["params"]["dock"]["config"];
    EXPECT_EQ(config["name"], "Bench");
    EXPECT_EQ(config["portModes"], json({"charge_sync", "charge", "charge_sync", "charge"}));
    EXPECT_EQ(config["updateIntervalSeconds"], 2);
    ASSERT_TRUE(dock->waitForCommand("stream 2000", 2s));
    const auto log = dock->timedCommands();
    // A single unlock and a single listing serve both writes: the name first, then sync_chrg. The
    // stream restarts at 2000 ms.
    EXPECT_EQ(texts(log), (Commands{"q", "settings_unlock", "settings_set local_name Bench",
                                    "settings_set sync_chrg 1 0 1 0", "settings_display", "stream 2000"}));
    // The interval's "q" is the one the unlock waits after.
    EXPECT_GE(between(log, 0, 1), 240ms);
}

TEST_F(SettingsE2E, ReadBackThatNeverAnswersIsReportedAsAbandoned) {
    // The first listing after start gets no answer, so both the change's listing and the re-read's
    // are asked for.
    listingNeverCame([](DockSim& sim) { sim.silence("settings_display", 1); }, {2, 2});
}

TEST_F(SettingsE2E, ReadBackThatComesTooLateIsStillTaken) {
    // One listing arrives 3 s late, so the re-read may take it before asking again.
    listingNeverCame([](DockSim& sim) { sim.late("settings_display", 3s, 1); }, {1, 2});
}

TEST_F(SettingsE2E, ADockThatAlwaysListsTooLateIsShownRightAfterAChange) {
    // Every listing comes, in order, 2.5 s after it was asked for: each is taken when it
    // comes, so clients see the new name within one re-read.
    listingNeverCame(
        [](DockSim& sim) {
            // With no count given, every listing comes late, not just the first one.
            sim.setAnswersInOrder(true);
            sim.late("settings_display", 2500ms);
        },
        {1, 2});
}

TEST_F(SettingsE2E, StartedAgainWhileTheDockOwesAListingShowsWhatTheDockHolds) {
    // The name is changed on a dock that answers in order and sends the change's listing
    // 5 s late; tavrel is stopped 2.3 s later and started again at once. The new run gets
    // the old listing before its own answers: it takes it, asks nothing twice for it, and
    // shows the dock's name and port modes.
    start([](DockSim& sim) { sim.setAnswersInOrder(true); });
    // Set after start() so the start-up listing is unaffected. The listing for the change is sent
    // 5 s after it is asked for.
    dock->late("settings_display", 5s, 1);
    ASSERT_TRUE(setConfig({{"name", "Bench"}}));
    // The 2.3 s pause: the late listing is still due about 2.7 s after the restart.
    client->pump(2300ms);
    client.reset();
    ASSERT_EQ(tavrel->stop(), 0);
    // The new run gets the same USB tree but no configure() hook and no verbose flag. The
    // simulator keeps running, so its owed listing and its settings carry over.
    Tavrel::Options options;
    options.env = usb.env();
    tavrel = std::make_unique<Tavrel>(options);
    client = tavrel->client();
    ASSERT_TRUE(client);
    // Polls for up to 15 s, because the new run must finish its own start-up as well as take the
    // old listing.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    json config;
    while (std::chrono::steady_clock::now() < deadline) {
        config = listed()["config"];
        if (config["name"] == "Bench" && config["portModes"].size() == 4 && dock->streaming()) break;
        client->pump(200ms);
    }
    EXPECT_EQ(config["name"], "Bench") << tavrel->process().err();
    // The four default charge modes show that the port modes were read, not left empty.
    EXPECT_EQ(config["portModes"], json({"charge", "charge", "charge", "charge"}));
    EXPECT_EQ(tavrel->process().err().find("answered with no board"), std::string::npos) << tavrel->process().err();
}

TEST_F(SettingsE2E, ListingWithNothingInItIsAFailureStillAnnounced) {
    start();
    // Only the next listing comes back empty.
    dock->emptyReply("settings_display", 1);
    ASSERT_TRUE(setConfig({{"name", "Bench"}}));
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(tavrel->process().waitForErr(" WARN  Dock FTA1: settings not saved: the dock did not answer\n", 2s));
    // What the session knew of the settings stands.
    EXPECT_EQ((*changed)["params"]["dock"]["config"]["name"], "Desk dock");
    EXPECT_TRUE(dock->waitForCommand("stream 1000", 2s));
}

TEST_F(SettingsE2E, ValuesTheDockRefusesFailTheChange) {
    start();
    // The next two settings_set commands are refused, which covers both the local_name write and
    // the sync_chrg write.
    dock->refuse("settings_set", DockSim::Refusal::Value, 2);
    ASSERT_TRUE(setConfig({{"name", "Bench"}, {"portModes", {"charge_sync", "charge", "charge", "charge"}}}));
    auto changed = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(changed);
    // The dock still has its old settings, and says so; so does the announcement.
    const json& config = (*changed)["params"]["dock"]["config"];
    EXPECT_EQ(config["name"], "Desk dock");
    EXPECT_EQ(config["portModes"], json({"charge", "charge", "charge", "charge"}));
    // The warning names every refused key, in the order they were written.
    EXPECT_TRUE(tavrel->process().waitForErr(" WARN  Dock FTA1: settings not saved: local_name, sync_chrg\n", 2s));
    // A refused value is not retried.
    EXPECT_EQ(dock->countOf("settings_set local_name Bench"), 1u);
    // "local" is the simulator's untouched value.
    EXPECT_EQ(dock->settings().at("local_name"), "local");
    EXPECT_TRUE(dock->waitForCommand("stream 1000", 2s));
}

TEST_F(SettingsE2E, ABusyDockRefusingTheNameIsReportedAsNotSaved) {
    // Each answer comes 0.4 s after its command, the one to "q" included.
    start([](DockSim& sim) { sim.setAnswerDelay(400ms); });
    dock->refuse("settings_set", DockSim::Refusal::Value, 1);
    ASSERT_TRUE(setConfig({{"name", "Nope"}}));
    EXPECT_TRUE(tavrel->process().waitForErr(" WARN  Dock FTA1: settings not saved: local_name\n", 6s));
    auto changed = client->waitNotification("dock.changed", 2s);
    ASSERT_TRUE(changed);
    const json& config = (*changed)["params"]["dock"]["config"];
    EXPECT_EQ(config["name"], "Desk dock");
    EXPECT_EQ(config["portModes"], json({"charge", "charge", "charge", "charge"}));
    // docks.list agrees with what was announced.
    EXPECT_EQ(listed()["config"], config);
    EXPECT_EQ(dock->settings().at("local_name"), "local");
}

TEST_F(SettingsE2E, TheLaterOfTwoClientsChangesWins) {
    start([](DockSim& sim) {
        auto settings = sim.settings();
        // The dock starts with "Bench", so the second request asks for the name it already holds.
        settings["local_name"] = "Bench";
        sim.setSettings(settings);
    });
    auto other = tavrel->client();
    ASSERT_TRUE(other);
    ASSERT_TRUE(setConfig({{"name", "X"}}));
    // The name as it stands, asked for while the first change is under way.
    auto response = other->call("dock.setConfig", {{"dockId", kDockId}, {"config", {{"name", "Bench"}}}});
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->contains("result")) << response->dump();
    EXPECT_TRUE(
        tavrel->process().waitForErr(" WARN  Dock FTA1: settings change abandoned: a newer change replaced it\n", 3s));
    ASSERT_TRUE(dock->waitForCommand("stream 1000", 4s));
    // The dock ends up holding "Bench", and the service lists the same.
    EXPECT_EQ(dock->settings().at("local_name"), "Bench");
    EXPECT_EQ(listed()["config"]["name"], "Bench");
}

TEST_F(SettingsE2E, PortDownRefusesTheChange) {
    start();
    dock->unplug();
    bool failed = false;
    // Up to ten 1 s waits for a dock.changed whose serial state is "error".
    for (int i = 0; i < 10 && !failed; ++i) {
        auto changed = client->waitNotification("dock.changed", 1s);
        failed = changed && (*changed)["params"]["dock"]["serial"]["state"] == "error";
    }
    ASSERT_TRUE(failed);
    // setConfig and serial.write are refused with the same -32002 error.
    const json refused = errorOf("serial_not_open", -32002, "The control port of dock FTA1 is not open");
    auto response = setConfig({{"name", "Bench"}});
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"], refused);
    response = client->call("serial.write", {{"dockId", kDockId}, {"data", "help\r\n"}});
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"], refused);
}

TEST_F(SettingsE2E, AFirmwareInstallHoldsTheDockFromItsAcceptance) {
    const std::string firmware = (dir.path() / "dock.fw").string();
    std::ofstream(firmware) << "firmware\n";
    // Must be set before start(), which calls configure() as it builds tavrel's options. The stub
    // sleeps 1500 ms, so the second check can happen while it runs.
    configure = [](Tavrel::Options& options) {
        options.extraArgs = {"--plovet", UPDATER_STUB};
        options.env["UPDATERSTUB_SLEEP_MS"] = "1500";
    };
    start();
    const json busy = errorOf("busy", -32004, "Dock FTA1 is busy with another operation");
    // An ASSERT inside the lambda returns from the lambda only. The test then carries on with the
    // next step.
    auto refusedBoth = [&] {
        auto response = setConfig({{"name", "Bench"}});
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"], busy);
        response = client->call("serial.write", {{"dockId", kDockId}, {"data", "help\r\n"}});
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"], busy);
    };
    auto installed = client->call("dock.installFirmware", {{"dockId", kDockId}, {"file", firmware}});
    ASSERT_TRUE(installed);
    ASSERT_TRUE(installed->contains("result")) << installed->dump();
    {
        SCOPED_TRACE("during the hand-over, the port still open");
        // Checked right after installFirmware has been answered, before "Running " appears on
        // stderr.
        refusedBoth();
    }
    ASSERT_TRUE(tavrel->process().waitForErr("Running ", 3s));
    {
        SCOPED_TRACE("while the updater runs");
        refusedBoth();
    }
    // None of the refused requests reached the dock's console.
    EXPECT_EQ(dock->countOf("help"), 0u);
    EXPECT_EQ(dock->countOf("settings_unlock"), 0u);

    // Once the install has ended, the dock is the clients' again.
    ASSERT_TRUE(tavrel->process().waitForErr("firmware update finished", 5s));
    // After the update finishes, the dock must be streaming again before a change is accepted.
    ASSERT_TRUE(waitStreaming());
    auto response = setConfig({{"name", "Bench"}});
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->contains("result")) << response->dump();
}
