// Settings changes: what a config turns into, and how the session sends it and
// reads the settings back.

#include "dock/SettingsApply.h"
#include "session_harness_test.h"

#include <map>
#include <memory>
#include <random>
#include <stdexcept>

namespace sessiontest {
namespace {

using nlohmann::json;
using Commands = std::vector<std::string>;

// A dock state as the start-up questions leave it.
tavrel::DockState heldState(std::map<std::string, std::string> settings, int32_t boardPorts = 0) {
    tavrel::DockState state("d1");
    state.setSettings(std::move(settings));
    tavrel::cli::BoardMap board;
    board.ports = boardPorts;
    state.setBoard(board);
    return state;
}

const std::map<std::string, std::string> kShelf = {
    {"local_name", "Shelf"}, {"sync_chrg", "0 0 0"}, {"remap_ports", "0 1 2"}};

TEST(SettingsPlan, CommandsAndIntervalFromTheConfig) {
    struct Case {
        const char* what;
        json config;
        std::map<std::string, std::string> settings;
        int32_t boardPorts;
        Commands commands;
        std::optional<int64_t> intervalMs;
    };
    const std::map<std::string, std::string> four = {{"local_name", "Bench"}, {"sync_chrg", "0 0 0 0"}};
    const Case cases[] = {
        {"same name", {{"name", "Bench"}}, {{"local_name", "Bench"}}, 0, {}, {}},
        {"new name", {{"name", "Bench"}}, kShelf, 0, {"settings_set local_name Bench"}, {}},
        {"name with blanks", {{"name", "My Dock"}}, kShelf, 0, {"settings_set local_name My Dock"}, {}},
        {"empty name", {{"name", ""}}, kShelf, 0, {}, {}},
        {"longest name",
         {{"name", std::string(64, 'n')}},
         kShelf,
         0,
         {"settings_set local_name " + std::string(64, 'n')},
         {}},
        {"modes",
         {{"portModes", {"charge_sync", "charge", "charge"}}},
         kShelf,
         0,
         {"settings_set sync_chrg 1 0 0"},
         {}},
        {"modes held already", {{"portModes", {"charge_sync", "charge"}}}, {{"sync_chrg", " 1 0 "}}, 0, {}, {}},
        {"one mode for all", {{"portMode", "charge_sync"}}, four, 4, {"settings_set sync_chrg 1 1 1 1"}, {}},
        {"one mode without board", {{"portMode", "charge_sync"}}, four, 0, {}, {}},
        {"empty list, one mode",
         {{"portModes", json::array()}, {"portMode", "charge_sync"}},
         four,
         4,
         {"settings_set sync_chrg 1 1 1 1"},
         {}},
        {"list wins over one mode",
         {{"portModes", {"charge_sync", "charge", "charge"}}, {"portMode", "charge"}},
         kShelf,
         3,
         {"settings_set sync_chrg 1 0 0"},
         {}},
        {"name before modes",
         {{"portModes", {"charge", "charge", "charge_sync"}}, {"name", "Bench"}},
         kShelf,
         0,
         {"settings_set local_name Bench", "settings_set sync_chrg 0 0 1"},
         {}},
        {"interval", {{"updateIntervalSeconds", 5}}, kShelf, 0, {}, 5000},
        {"interval at most", {{"updateIntervalSeconds", 60}}, kShelf, 0, {}, 60000},
        {"interval unchanged", {{"updateIntervalSeconds", 1}}, kShelf, 0, {}, {}},
        {"unknown members", {{"colour", "red"}, {"nom", 5}}, kShelf, 0, {}, {}},
        {"null config", json(nullptr), kShelf, 0, {}, {}},
        {"array config", json::array({{{"name", "Bench"}}}), kShelf, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = tavrel::settings::plan(c.config, heldState(c.settings, c.boardPorts));
        EXPECT_EQ(plan.commands, c.commands);
        EXPECT_EQ(plan.intervalMs, c.intervalMs);
    }
}

TEST(SettingsPlan, ModesAndMapThatCannotBeWrittenAreWarnedAbout) {
    struct Case {
        json config;
        std::map<std::string, std::string> settings;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {{{"portModes", {"charge"}}},
         {{"local_name", "x"}},
         " WARN  Dock d1: sync_chrg not written; the dock hasn't said what it holds\n"},
        {{{"portMap", {2, 1}}}, {{"remap_ports", "1 0"}}, ""},
        {{{"portMap", {2, 1}}}, {{"remap_ports", " 1 0 "}}, ""},
        {{{"portMap", {2, 1}}},
         {{"remap_ports", "0 1"}},
         " WARN  Dock d1: port mapping not written (1 0); writing it is disabled while the firmware behaviour "
         "is confirmed\n"},
        {{{"portMap", {0, -9223372036854775807LL - 1, 3}}},
         {},
         " WARN  Dock d1: port mapping not written (-1 -9223372036854775809 2); writing it is disabled while the "
         "firmware behaviour is confirmed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        LogCapture log;
        const auto plan = tavrel::settings::plan(c.config, heldState(c.settings));
        EXPECT_TRUE(plan.commands.empty());
        if (c.warning.empty()) {
            EXPECT_EQ(log.str(), "");
        } else {
            EXPECT_EQ(log.count(c.warning), 1u) << log.str();
            EXPECT_EQ(log.count("\n"), 1u) << log.str();
        }
    }
}

TEST(SettingsPlan, ConfigsTheDockCannotTakeAreRefused) {
    struct Case {
        json config;
        std::map<std::string, std::string> settings;
        int32_t boardPorts;
        std::string message;
    };
    const std::string control = "name must not contain control characters";
    const std::string modes = "portModes must be an array of \"charge\" or \"charge_sync\"";
    const std::string mode = "portMode must be \"charge\" or \"charge_sync\"";
    const std::string map = "portMap must be an array of port numbers";
    const std::string interval = "updateIntervalSeconds must be an integer from 1 to 60";
    const std::map<std::string, std::string> two = {{"local_name", "Bench"}, {"sync_chrg", "0 0"}};
    const Case cases[] = {
        {{{"portModes", {"charge_sync", "charge", "charge"}}},
         two,
         0,
         "portModes needs one entry per port; this dock has 2"},
        {{{"portMode", "charge"}}, two, 4, "portModes needs one entry per port; this dock has 2"},
        {{{"portModes", {"charge"}}, {"name", "Other"}}, two, 0, "portModes needs one entry per port; this dock has 2"},
        // Each would end the console line and start a command of the client's making.
        {{{"name", "Bench\r\nsettings_set sync_chrg 1 1"}}, two, 0, control},
        {{{"name", "a\nb"}}, two, 0, control},
        {{{"name", "a\rb"}}, two, 0, control},
        {{{"name", "tab\there"}}, two, 0, control},
        {{{"name", std::string("nul\0x", 5)}}, two, 0, control},
        {{{"name", "del\x7f"}}, two, 0, control},
        // Even when it matches what the dock holds.
        {{{"name", "Bench\n"}}, {{"local_name", "Bench\n"}}, 0, control},
        // Too long for one console line of the dock's, or of its listing.
        {{{"name", std::string(65, 'n')}}, two, 0, "name must be at most 64 bytes long"},
        {{{"name", std::string(1 << 20, 'n')}}, two, 0, "name must be at most 64 bytes long"},
        {{{"name", 5}}, two, 0, "name must be a string"},
        {{{"name", nullptr}}, two, 0, "name must be a string"},
        // Modes other than the two the dock knows would silently mean charge.
        {{{"portModes", {"charge_sync", "sync"}}}, two, 0, modes},
        {{{"portModes", {"fast", "charge"}}}, two, 0, modes},
        {{{"portModes", {"charge_sync", 3}}}, two, 0, modes},
        {{{"portModes", "charge"}}, two, 0, modes},
        {{{"portMode", "sync"}}, two, 2, mode},
        {{{"portMode", json::array({"charge"})}}, two, 2, mode},
        {{{"portMap", {1, "a"}}}, two, 0, map},
        {{{"portMap", 2}}, two, 0, map},
        {{{"updateIntervalSeconds", 0}}, two, 0, interval},
        {{{"updateIntervalSeconds", 61}}, two, 0, interval},
        {{{"updateIntervalSeconds", -5}}, two, 0, interval},
        {{{"updateIntervalSeconds", 1.5}}, two, 0, interval},
        {{{"updateIntervalSeconds", 5.0}}, two, 0, interval},
        {{{"updateIntervalSeconds", "5"}}, two, 0, interval},
        {{{"updateIntervalSeconds", 18446744073709551615ull}}, two, 0, interval},
        // A bad member is refused even beside good ones, and named.
        {{{"name", "Other"}, {"updateIntervalSeconds", 0}}, two, 0, interval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        try {
            tavrel::settings::plan(c.config, heldState(c.settings, c.boardPorts));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& refused) {
            EXPECT_EQ(refused.what(), c.message);
        }
    }
}

// --- the session sending a change ---

using Outcome = DockSession::ConfigOutcome;

struct Completion {
    int calls = 0;
    bool ok = false;
    Outcome outcome = Outcome::NotSaved;
    std::string message;
};

class SettingsSession : public SessionTest {
protected:
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();

    DockSession::ConfigDone done() {
        return [c = completion](Outcome outcome, const std::string& message) {
            ++c->calls;
            c->ok = outcome == Outcome::Saved;
            c->outcome = outcome;
            c->message = message;
        };
    }

    // A named, streaming session with an empty command log.
    void startStreaming(DockSession::Timings timings) {
        startSession(timings);
        ASSERT_TRUE(runUntilNamed());
        ASSERT_TRUE(runUntil([&] { return !session->commands().busy() && session->commands().waiting().empty(); }, 2s));
        dock->clearLog();
    }

    // Starts a case of a table on a dock that answers in order: a fresh completion, the
    // dock's settings as given, the session named and streaming.
    void startInOrder(const std::map<std::string, std::string>& settings, DockSession::Timings timings) {
        completion = std::make_shared<Completion>();
        dock->setSettings(settings);
        dock->setAnswersInOrder(true);
        startStreaming(timings);
    }

    // Ends a case of a table: the session closed, the dock well again and plugged anew.
    void replugWell() {
        closeSession();
        dock->setSilent(false);
        dock->clearFaults();
        dock->unplug();
        dock->plug();
    }

    static std::chrono::milliseconds between(const std::vector<DockSim::Logged>& log, size_t a, size_t b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(log.at(b).at - log.at(a).at);
    }
};

TEST_F(SettingsSession, IntervalAndNameTogetherStillPauseAfterTheirQuit) {
    // The interval step writes the "q"; the unlock must still wait for the dock to
    // leave stream mode.
    startStreaming(DockSession::Timings{});
    ASSERT_TRUE(session->applyConfig({{"updateIntervalSeconds", 5}, {"name", "Bench"}}, done()));
    EXPECT_FALSE(seam().streaming());
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    ASSERT_TRUE(runUntilCommand("stream 5000", 1s));
    const auto log = dock->timedCommands();
    ASSERT_EQ(log.size(), 5u);
    const Commands sent = {log[0].text, log[1].text, log[2].text, log[3].text, log[4].text};
    EXPECT_EQ(sent,
              (Commands{"q", "settings_unlock", "settings_set local_name Bench", "settings_display", "stream 5000"}));
    EXPECT_GE(between(log, 0, 1), 240ms);
    EXPECT_LE(between(log, 0, 1), 700ms);
    EXPECT_TRUE(completion->ok);
    EXPECT_EQ(session->state().displayName(), "Bench");
    EXPECT_EQ(session->state().streamIntervalMs(), 5000);
}

TEST_F(SettingsSession, RefusedConfigLeavesTheSessionAsItWas) {
    startStreaming(quick());
    EXPECT_THROW(session->applyConfig({{"updateIntervalSeconds", 5}, {"portModes", {"charge"}}}, done()),
                 std::invalid_argument);
    EXPECT_THROW(session->applyConfig({{"updateIntervalSeconds", 5}, {"name", "a\r\nq"}}, done()),
                 std::invalid_argument);
    EXPECT_EQ(session->state().streamIntervalMs(), 1000);
    EXPECT_TRUE(seam().streaming());
    runFor(400ms);
    EXPECT_EQ(dock->commands(), Commands{});
    EXPECT_EQ(completion->calls, 0);
}

TEST_F(SettingsSession, WithoutALinkNothingHappens) {
    session = std::make_unique<DockSession>(io, "d1", quick());
    EXPECT_FALSE(session->applyConfig({{"name", "Bench"}}, done()));
    EXPECT_FALSE(session->applyConfig(json::object(), done()));
    EXPECT_FALSE(session->writeFromClient("x"));
    EXPECT_EQ(completion->calls, 0);
    EXPECT_EQ(seam().consoleUntil(), std::chrono::steady_clock::time_point{});
}

TEST_F(SettingsSession, ListingWithoutSettingsIsNoAnswer) {
    // The dock echoes "settings_display" and lists nothing: not a read-back.
    startStreaming(quick());
    dock->emptyReply("settings_display", 1);
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    EXPECT_FALSE(completion->ok);
    EXPECT_EQ(completion->message, "the dock did not answer");
    // What the dock said before stays, until the settings are read again.
    EXPECT_EQ(session->state().setting("local_name"), "local");
    EXPECT_EQ(session->state().setting("product_name"), "Desk dock");
    EXPECT_EQ(session->state().displayName(), "Desk dock");
    EXPECT_TRUE(runUntilCommand("stream 1000", 2s));
    EXPECT_EQ(session->state().displayName(), "Bench");
    EXPECT_EQ(dock->commands(), (Commands{"q", "settings_unlock", "settings_set local_name Bench", "settings_display",
                                          "settings_display", "stream 1000"}));
}

TEST_F(SettingsSession, ADockThatRestartsDuringAChangeEndsShownAsItIs) {
    // It takes the name, restarts (a start-up line and a prompt 1.2 s later) and lists
    // nothing: the change failed, but the dock may hold the name. The settings are read
    // again, and a change back writes the old name whether or not that has happened yet.
    struct Case {
        const char* what;
        bool waitForTheReread;
    };
    const Case cases[] = {{"after the re-read", true}, {"before the re-read", false}};
    auto timings = quick();
    timings.replyTimeout = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = dock->settings();
        settings["local_name"] = "Bench";
        dock->setSettings(settings);
        startStreaming(timings);
        ASSERT_EQ(session->state().displayName(), "Bench");
        completion = std::make_shared<Completion>();
        dock->late("settings_set", 1200ms, 1);
        dock->emptyReply("settings_display", 1);
        ASSERT_TRUE(session->applyConfig({{"name", "Reb"}}, done()));
        ASSERT_TRUE(runUntilCommand("settings_set local_name Reb", 2s));
        dock->sendRaw("Casklet dock 2.4.1 starting\r\n");
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::NotSaved);
        EXPECT_EQ(completion->message, "the dock did not answer");
        ASSERT_EQ(dock->settings().at("local_name"), "Reb");
        if (c.waitForTheReread) {
            EXPECT_TRUE(runUntil([&] { return session->state().displayName() == "Reb"; }, 3s));
            ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 2s));
        }

        completion = std::make_shared<Completion>();
        dock->clearLog();
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Saved);
        EXPECT_EQ(dock->countOf("settings_set local_name Bench"), 1u);
        EXPECT_EQ(dock->settings().at("local_name"), "Bench");
        EXPECT_EQ(session->state().displayName(), "Bench");
        replugWell();
    }
}

TEST_F(SettingsSession, ARereadWithoutAListingIsAskedAgainUntilOneComes) {
    // The change's listing never comes; the dock then answers the next reads of its
    // settings with nothing, or not at all, a few times.
    struct Case {
        const char* what;
        std::function<void(DockSim&)> fault;
    };
    const Case cases[] = {
        {"empty listings", [](DockSim& d) { d.emptyReply("settings_display", 4); }},
        {"no answers", [](DockSim& d) { d.silence("settings_display", 4); }},
    };
    const std::string warning = " WARN  Dock d1: no settings listing after 3 tries; still asking\n";
    const auto defaults = dock->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->setSettings(defaults);
        const std::size_t warnedBefore = log.count(warning);
        completion = std::make_shared<Completion>();
        startStreaming(quick());
        dock->silence("settings_display", 1);
        c.fault(*dock);
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Abandoned);
        ASSERT_TRUE(runUntil([&] { return session->state().displayName() == "Bench"; }, 10s));
        EXPECT_EQ(dock->countOf("settings_display"), 6u);
        EXPECT_EQ(log.count(warning), warnedBefore + 1);
        ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 2s));
        // Nothing more is asked once the listing came.
        runFor(1s);
        EXPECT_EQ(dock->countOf("settings_display"), 6u);
        EXPECT_EQ(log.count(warning), warnedBefore + 1);
        replugWell();
    }
}

TEST_F(SettingsSession, ReadBackThatNeverAnswersAbandonsTheChange) {
    // The dock drops the change's "settings_display" altogether. It stays owed a listing
    // the dock will never send; the next listings still end where they belong, and the
    // next change is saved, whether the dock echoes or not.
    struct Case {
        const char* what;
        bool echo;
    };
    const Case cases[] = {{"a dock that echoes", true}, {"a dock that does not echo", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        dock->setEcho(c.echo);
        startStreaming(quick());
        dock->silence("settings_display", 1);
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_TRUE(log.contains(" WARN  Dock d1: no reply to 'settings_display'\n"));
        EXPECT_EQ(completion->outcome, Outcome::Abandoned);
        EXPECT_EQ(completion->message, "no answer to 'settings_display'");
        EXPECT_FALSE(session->changing());
        // The change's listing is sent once; the settings are read once more, and then the
        // stream comes back.
        ASSERT_TRUE(runUntilCommand("stream 1000", 2s));
        runFor(300ms);
        EXPECT_EQ(dock->commands(), (Commands{"q", "settings_unlock", "settings_set local_name Bench",
                                              "settings_display", "settings_display", "stream 1000"}));
        EXPECT_EQ(session->state().displayName(), "Bench");
        EXPECT_EQ(completion->calls, 1);
        completion = std::make_shared<Completion>();
        ASSERT_TRUE(session->applyConfig({{"name", "Shelf"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Saved) << completion->message;
        EXPECT_EQ(session->state().displayName(), "Shelf");
        dock->setEcho(true);
        replugWell();
    }
}

TEST_F(SettingsSession, ClientWriteOrHandOverAbandonsTheChange) {
    struct Case {
        const char* what;
        std::function<void(DockSession&)> interrupt;
    };
    const Case cases[] = {
        {"a client wrote to the console", [](DockSession& s) { s.writeFromClient("hello\r\n"); }},
        {"the control port goes to the firmware updater", [](DockSession& s) { s.quiesce(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        dock->unplug();
        dock->plug();
        auto timings = quick();
        timings.consoleHold = 500ms;
        startStreaming(timings);
        // The unlock is answered late, so the change is caught with it in flight.
        dock->late("settings_unlock", 200ms, 1);
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(runUntilCommand("settings_unlock", 1s));
        c.interrupt(*session);
        // Reported at once, and only once.
        EXPECT_EQ(completion->calls, 1);
        EXPECT_EQ(completion->outcome, Outcome::Abandoned);
        EXPECT_EQ(completion->message, c.what);
        runFor(1500ms);
        EXPECT_EQ(dock->countOf("settings_set local_name Bench"), 0u);
        EXPECT_EQ(dock->countOf("settings_display"), 0u);
        EXPECT_EQ(completion->calls, 1);
        closeSession();
    }
}

TEST_F(SettingsSession, ChangeMadeDuringAClientHoldGoesOutWhenTheHoldEnds) {
    auto timings = quick();
    timings.consoleHold = 800ms;
    startStreaming(timings);
    ASSERT_TRUE(session->writeFromClient("help\r\n"));
    ASSERT_TRUE(runUntilCommand("help", 1s));
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
    runFor(400ms);
    EXPECT_TRUE(session->consoleActive());
    EXPECT_EQ(dock->countOf("settings_unlock"), 0u);

    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    EXPECT_FALSE(session->consoleActive());
    EXPECT_TRUE(completion->ok);
    EXPECT_EQ(session->state().displayName(), "Bench");
    ASSERT_TRUE(runUntilCommand("stream 1000", 1s));
    EXPECT_EQ(dock->commands(), (Commands{"q", "help", "settings_unlock", "settings_set local_name Bench",
                                          "settings_display", "stream 1000"}));
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

class ChangeOrder : public SettingsSession {
protected:
    std::shared_ptr<Completion> second = std::make_shared<Completion>();

    DockSession::ConfigDone secondDone() {
        return [c = second](Outcome outcome, const std::string& message) {
            ++c->calls;
            c->ok = outcome == Outcome::Saved;
            c->outcome = outcome;
            c->message = message;
        };
    }
};

TEST_F(ChangeOrder, TheStreamStartsOnlyWithNothingQueued) {
    // A reply that starts the stream must not slip "stream" in front of a change
    // queued meanwhile: the change runs with the stream off, and starts it at its end.
    auto timings = quick();
    timings.replyTimeout = 2s;

    // A change asked for while the start-up "host" is unanswered.
    dock->late("host", 150ms, 1);
    startSession(timings);
    ASSERT_TRUE(runUntilCommand("host", 2s));
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    EXPECT_TRUE(completion->ok);
    ASSERT_TRUE(runUntilCommand("stream 1000", 1s));
    EXPECT_EQ(dock->commands(), (Commands{"bd", "settings_display", "host", "settings_unlock",
                                          "settings_set local_name Bench", "settings_display", "stream 1000"}));

    // A second change while the first's listing is on its way.
    dock->clearLog();
    dock->late("settings_display", 150ms, 1);
    ASSERT_TRUE(session->applyConfig({{"name", "Shelf"}}, done()));
    ASSERT_TRUE(runUntilCommand("settings_display", 2s));
    ASSERT_TRUE(session->applyConfig({{"name", "Desk"}}, secondDone()));
    EXPECT_EQ(completion->outcome, Outcome::Abandoned);
    EXPECT_EQ(completion->message, "a newer change replaced it");
    ASSERT_TRUE(runUntil([&] { return second->calls > 0; }, 3s));
    EXPECT_TRUE(second->ok);
    ASSERT_TRUE(runUntilCommand("stream 1000", 1s));
    EXPECT_EQ(dock->commands(),
              (Commands{"q", "settings_unlock", "settings_set local_name Shelf", "settings_display", "settings_unlock",
                        "settings_set local_name Desk", "settings_display", "stream 1000"}));
    EXPECT_EQ(session->state().displayName(), "Desk");
}

TEST_F(ChangeOrder, TheNewerOfTwoChangesIsWhatTheDockKeeps) {
    // One client names the dock "X", another at once gives it back the name it has:
    // the second wins, whether the first's write has gone out or not.
    struct Case {
        const char* what;
        std::function<void()> between;
    };
    const Case cases[] = {
        {"at once", [] {}},
        {"with the first write on its way",
         [this] {
             dock->late("settings_set", 200ms, 1);
             ASSERT_TRUE(runUntilCommand("settings_set local_name X", 2s));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        second = std::make_shared<Completion>();
        auto settings = dock->settings();
        settings["local_name"] = "Bench";
        dock->setSettings(settings);
        startStreaming(quick());
        ASSERT_EQ(session->state().displayName(), "Bench");
        ASSERT_TRUE(session->applyConfig({{"name", "X"}}, done()));
        c.between();
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, secondDone()));
        EXPECT_EQ(completion->calls, 1);
        EXPECT_EQ(completion->outcome, Outcome::Abandoned);
        EXPECT_EQ(completion->message, "a newer change replaced it");
        ASSERT_TRUE(runUntil([&] { return second->calls > 0; }, 3s));
        EXPECT_EQ(second->outcome, Outcome::Saved);
        EXPECT_EQ(dock->settings().at("local_name"), "Bench");
        EXPECT_EQ(session->state().displayName(), "Bench");
        EXPECT_EQ(completion->calls, 1);
        replugWell();
    }
}

TEST_F(ChangeOrder, NothingFollowsAQuitWithinItsPause) {
    // Whoever writes next, the dock gets 250 ms to leave stream mode after a "q".
    struct Case {
        const char* what;
        std::function<bool(DockSession&, DockSession::ConfigDone)> next;
        std::string nextLine;
    };
    const Case cases[] = {
        {"a second change",
         [](DockSession& s, DockSession::ConfigDone d) {
             return s.applyConfig({{"name", "Desk"}}, std::move(d));
         },
         "settings_unlock"},
        {"a client write", [](DockSession& s, DockSession::ConfigDone) { return s.writeFromClient("help\r\n"); },
         "help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startStreaming(DockSession::Timings{});
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(c.next(*session, secondDone()));
        ASSERT_TRUE(runUntilCommand(c.nextLine, 2s));
        const auto log = dock->timedCommands();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].text, "q");
        EXPECT_EQ(log[1].text, c.nextLine);
        EXPECT_GE(between(log, 0, 1), 240ms);
        EXPECT_LE(between(log, 0, 1), 700ms);
        closeSession();
        dock->unplug();
        dock->plug();
        completion = std::make_shared<Completion>();
    }
}

TEST_F(SettingsSession, ValuesTheDockRefusesFailTheChange) {
    // The listing that follows the change is held against what was written.
    struct Case {
        const char* what;
        std::function<void(DockSim&)> fault;
        json config;
        Outcome outcome;
        std::string message;
        std::string displayName;
        std::string sync;
    };
    const json both = {{"name", "Bench"}, {"portModes", {"charge_sync", "charge", "charge", "charge"}}};
    const Case cases[] = {
        {"both refused", [](DockSim& d) { d.refuse("settings_set", DockSim::Refusal::Value, 2); }, both,
         Outcome::NotSaved, "local_name, sync_chrg", "Desk dock", "0 0 0 0"},
        {"the name refused", [](DockSim& d) { d.refuse("settings_set", DockSim::Refusal::Value, 1); }, both,
         Outcome::NotSaved, "local_name", "Desk dock", "1 0 0 0"},
        // Longer than this dock's firmware holds, though short enough to send.
        {"a name too long for the dock",
         [](DockSim&) {},
         {{"name", std::string(DockSim::kMaxNameBytes + 8, 'n')}},
         Outcome::NotSaved,
         "local_name",
         "Desk dock",
         "1 0 0 0"},
        {"taken", [](DockSim&) {}, both, Outcome::Saved, "", "Bench", "1 0 0 0"},
    };
    startStreaming(quick());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        dock->clearFaults();
        c.fault(*dock);
        ASSERT_TRUE(session->applyConfig(c.config, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, c.outcome);
        EXPECT_EQ(completion->message, c.message);
        // What the dock listed stands.
        EXPECT_EQ(session->state().displayName(), c.displayName);
        EXPECT_EQ(session->state().setting("sync_chrg"), c.sync);
        ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 2s));
    }
}

TEST_F(SettingsSession, ABusyDockGetsEachReplyMatchedToItsCommand) {
    // Every answer comes 0.4 s after its command: the one to "q" lands after the unlock
    // went out, and must not end the unlock's reply (nor shift the rest by one).
    struct Case {
        const char* what;
        json config;
        std::string sync;
    };
    const Case cases[] = {
        {"the name alone", {{"name", "Nope"}}, "0 0 0 0"},
        {"the name and the modes",
         {{"name", "Nope"}, {"portModes", {"charge_sync", "charge", "charge", "charge"}}},
         "1 0 0 0"},
    };
    auto timings = quick();
    timings.replyTimeout = 2s;
    dock->setAnswerDelay(400ms);
    startStreaming(timings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        dock->refuse("settings_set", DockSim::Refusal::Value, 1);
        ASSERT_TRUE(session->applyConfig(c.config, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 8s));
        EXPECT_EQ(completion->outcome, Outcome::NotSaved);
        EXPECT_EQ(completion->message, "local_name");
        // The listing read back is the dock's whole listing.
        EXPECT_EQ(session->state().settings(), dock->settings());
        EXPECT_EQ(session->state().setting("sync_chrg"), c.sync);
        EXPECT_EQ(session->state().displayName(), "Desk dock");
        EXPECT_EQ(dock->settings().at("local_name"), "local");
        ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 3s));
        EXPECT_EQ(log.count("no reply to"), 0u) << log.str();
    }
}

TEST_F(SettingsSession, APromptToTheQuitReadBeforeItsWriteIsHandledIsNotWaitedForAgain) {
    // A loaded loop can read the dock's answer to "q" before it handles the completion
    // of that write. The prompt is the answer all the same: the unlock goes when the
    // pause after "q" is over, not at the give-up on a prompt that already came.
    auto timings = quick();
    timings.replyTimeout = 2s;
    timings.settle = 250ms;
    startStreaming(timings);
    dock->setRecordsMuted(true);
    runFor(100ms);
    // The dock's own answer is the one the test hands in below.
    dock->silence("q", 1);
    dock->clearLog();
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
    ASSERT_GT(link->waitingBytes(), 0u);
    session->onData(">> ");
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 5s));
    EXPECT_EQ(completion->outcome, Outcome::Saved);
    const auto sent = dock->timedCommands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "q");
    EXPECT_EQ(sent[1].text, "settings_unlock");
    EXPECT_GE(between(sent, 0, 1), 240ms);
    EXPECT_LT(between(sent, 0, 1), 1s);
    EXPECT_EQ(log.count("no reply to"), 0u) << log.str();
}

TEST_F(SettingsSession, EachChangeFollowsItsQuitByThePauseWhateverTheDockPromptsAfter) {
    // Firmware differs in which of "stream" and "q" it answers with a prompt. A prompt
    // that never comes costs a reply time-out at most, once per change; one that never
    // comes for "stream" costs nothing, however long ago the stream began.
    struct Case {
        const char* what;
        std::vector<std::string> unprompted;
        std::chrono::milliseconds least, most;
    };
    const Case cases[] = {
        {"a prompt after both", {}, 240ms, 700ms},
        {"no prompt after stream", {"stream"}, 240ms, 700ms},
        {"no prompt after q", {"q"}, 1900ms, 2700ms},
        {"no prompt after either", {"stream", "q"}, 1900ms, 2700ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->clearFaults();
        for (const auto& word : c.unprompted) dock->unprompted(word);
        startStreaming(DockSession::Timings{});
        // The first change long after the stream began, the others right after the
        // stream the change before restarted.
        runFor(2200ms);
        for (const char* name : {"Bench", "Shelf", "Desk"}) {
            SCOPED_TRACE(name);
            completion = std::make_shared<Completion>();
            dock->clearLog();
            ASSERT_TRUE(session->applyConfig({{"name", name}}, done()));
            ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 8s));
            EXPECT_EQ(completion->outcome, Outcome::Saved);
            const auto sent = dock->timedCommands();
            const auto commands = dock->commands();
            const auto quit = DockSim::findCommand(commands, "q");
            const auto unlock = DockSim::findCommand(commands, "settings_unlock");
            ASSERT_TRUE(quit && unlock);
            EXPECT_GE(between(sent, *quit, *unlock), c.least);
            EXPECT_LE(between(sent, *quit, *unlock), c.most);
        }
        EXPECT_EQ(log.count("no reply to"), 0u) << log.str();
        closeSession();
        dock->unplug();
        dock->plug();
    }
}

TEST_F(SettingsSession, ADockLeftStreamingIsStoppedBeforeAChange) {
    // Left streaming by an earlier run; a change asked for at once, while "bd" is still
    // unanswered.
    auto timings = quick();
    timings.replyTimeout = 2s;
    dock->leaveStreaming(100ms);
    dock->late("bd", 500ms, 1);
    startSession(timings);
    ASSERT_TRUE(session->applyConfig({{"name", "Early"}}, done()));
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 5s));
    EXPECT_EQ(completion->outcome, Outcome::Saved);
    EXPECT_EQ(dock->settings().at("local_name"), "Early");
    const auto sent = dock->timedCommands();
    const auto quit = DockSim::findCommand(dock->commands(), "q");
    const auto unlock = DockSim::findCommand(dock->commands(), "settings_unlock");
    ASSERT_TRUE(quit && unlock);
    EXPECT_LT(*quit, *unlock);
    for (const auto& line : sent) {
        if (line.text.rfind("settings_", 0) == 0) {
            EXPECT_FALSE(line.streaming) << line.text;
        }
    }
    // The session's own stream follows the change.
    EXPECT_TRUE(runUntil([&] { return seam().streaming() && dock->streaming(); }, 3s));
}

TEST_F(SettingsSession, AListingThatNeverCameIsReadAgain) {
    // The dock holds the new name but its listing came after the change gave up on it.
    startStreaming(quick());
    dock->late("settings_display", 1000ms, 1);
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    EXPECT_EQ(completion->outcome, Outcome::Abandoned);
    EXPECT_EQ(completion->message, "no answer to 'settings_display'");
    ASSERT_TRUE(runUntil([&] { return session->state().displayName() == "Bench"; }, 4s));
    EXPECT_EQ(session->state().setting("local_name"), "Bench");
    ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 3s));
    EXPECT_EQ(completion->calls, 1);
}

TEST_F(SettingsSession, AnAnswerLaterThanItsTimeOutEndsOnlyItsOwnCommand) {
    // A dock that answers in order answers one command after its time-out, and refuses
    // the name. The late answer must not end the command in flight, nor shift the
    // replies after it by one: the read-back would be the echo of our own write.
    struct Case {
        const char* what;
        std::string late;
        bool echo;
        std::string message;  // empty: any that says the name was not saved
    };
    const Case cases[] = {
        {"'q' late", "q", true, "local_name"},
        {"'settings_unlock' late", "settings_unlock", true, "local_name"},
        // Without echoes a late answer looks like the next command's: the change may
        // fail, but the settings read again show what the dock holds.
        {"'q' late, no echo", "q", false, ""},
        {"'settings_unlock' late, no echo", "settings_unlock", false, ""},
    };
    const auto timings = quick();
    const auto defaults = dock->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->setEcho(c.echo);
        startInOrder(defaults, timings);
        dock->late(c.late, timings.replyTimeout * 3 / 2, 1);
        dock->refuse("settings_set", DockSim::Refusal::Value, 1);
        ASSERT_TRUE(session->applyConfig({{"name", "Refused"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 5s));
        EXPECT_EQ(completion->outcome, Outcome::NotSaved);
        if (!c.message.empty()) {
            EXPECT_EQ(completion->message, c.message);
        }
        // The session ends with the dock's whole listing.
        EXPECT_TRUE(
            runUntil([&] { return session->state().settings() == dock->settings() && seam().streaming(); }, 5s));
        EXPECT_EQ(session->state().displayName(), "Desk dock");
        EXPECT_EQ(dock->settings().at("local_name"), "local");
        // A later change finds there what it compares with.
        completion = std::make_shared<Completion>();
        ASSERT_TRUE(session->applyConfig({{"portMode", "charge_sync"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 5s));
        EXPECT_EQ(completion->outcome, Outcome::Saved);
        EXPECT_EQ(dock->settings().at("sync_chrg"), "1 1 1 1");
        replugWell();
    }
}

TEST_F(SettingsSession, AListingIsTakenWhateverTheDockEchoes) {
    // A listing's first line may be the very line just written ("settings_set local_name
    // Bench"). It is the listing all the same, on a dock that echoes some lines and not
    // others: each change is saved and shown at once, without a second listing.
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> echoed;
    };
    auto every = std::make_shared<int>(0);
    auto random = std::make_shared<std::mt19937>(7);
    const Case cases[] = {
        {"every line", nullptr},
        {"every line but 'settings_display'", [](const std::string& line) { return line != "settings_display"; }},
        {"one line in two", [every](const std::string&) { return (*every)++ % 2 == 0; }},
        {"at random", [random](const std::string&) { return (*random)() % 2 == 0; }},
        {"no line", [](const std::string&) { return false; }},
    };
    const auto defaults = dock->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->setEchoed(c.echoed);
        startInOrder(defaults, quick());
        const std::pair<nlohmann::json, std::string> changes[] = {
            {{{"name", "Bench"}}, "Bench"}, {{{"name", "Shelf"}}, "Shelf"}, {{{"portMode", "charge_sync"}}, "Shelf"}};
        for (const auto& [config, name] : changes) {
            SCOPED_TRACE(config.dump());
            completion = std::make_shared<Completion>();
            ASSERT_TRUE(session->applyConfig(config, done()));
            ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
            EXPECT_EQ(completion->outcome, Outcome::Saved) << completion->message;
            EXPECT_EQ(session->state().displayName(), name);
            EXPECT_EQ(session->state().settings(), dock->settings());
            ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 3s));
        }
        // No change needed a second listing.
        runFor(quick().watchdog * 2);
        EXPECT_EQ(dock->countOf("settings_display"), 3u);
        EXPECT_EQ(dock->settings().at("sync_chrg"), "1 1 1 1");
        EXPECT_FALSE(log.contains("not saved")) << log.str();
        dock->setEchoed(nullptr);
        replugWell();
    }
}

TEST_F(SettingsSession, AListingLaterThanItsTimeOutStillTellsWhatTheDockHolds) {
    // "settings_display" is answered, in order, later than its time-out. The change is
    // abandoned when its listing does not come in time, but every listing that comes
    // after is a whole one and tells what the dock held: the view ends as the dock is,
    // whatever else was asked meanwhile, and a change the dock took is never reported
    // not saved. With one change and every listing half a time-out late, the view takes
    // the change within one re-read at most.
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> echoed;
        double late;    // time-outs each listing comes late
        int lateTimes;  // how many listings do (-1: every one)
        // A second change, to "Shelf", this many time-outs after the first (0: none).
        double second;
        // The session starts anew this many time-outs after the first change (0: never).
        double restart;
    };
    const auto echoesAllButListings = [](const std::string& line) { return line != "settings_display"; };
    const Case cases[] = {
        {"a dock that echoes", nullptr, 1.5, -1, 0, 0},
        {"a dock that echoes all but 'settings_display'", echoesAllButListings, 1.5, -1, 0, 0},
        {"a dock that does not echo", [](const std::string&) { return false; }, 1.5, -1, 0, 0},
        // The first listing comes while the second change's unlock is in flight.
        {"two changes close together, every listing two time-outs late, 'settings_display' not echoed",
         echoesAllButListings, 2, -1, 1.2, 0},
        {"the session started anew while the dock owes the change's listing", nullptr, 2.5, 1, 0, 1.15},
        {"two read-backs owed, the first listing 3.5 time-outs late", nullptr, 3.5, 1, 1.15, 0},
    };
    const auto timings = quick();
    const auto timeOuts = [&](double n) {
        return std::chrono::milliseconds(static_cast<int64_t>(n * static_cast<double>(timings.replyTimeout.count())));
    };
    const auto defaults = dock->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->setEchoed(c.echoed);
        startInOrder(defaults, timings);
        dock->late("settings_display", timeOuts(c.late), c.lateTimes);
        const std::size_t reads = dock->countOf("settings_display");
        const std::size_t notSaved = log.count("not saved");
        const std::size_t notWritten = log.count("sync_chrg not written");
        std::vector<Outcome> outcomes;
        const auto record = [&outcomes](Outcome outcome, const std::string&) { outcomes.push_back(outcome); };
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, record));
        std::string name = "Bench";
        if (c.restart > 0) {
            runFor(timeOuts(c.restart));
            restartSession(timings);
        }
        if (c.second > 0) {
            runFor(timeOuts(c.second));
            ASSERT_TRUE(session->applyConfig({{"name", "Shelf"}}, record));
            name = "Shelf";
        }
        ASSERT_TRUE(runUntil(
            [&] { return session->state().displayName() == name && session->state().settings() == dock->settings(); },
            timeOuts(c.late) * 4 + timings.watchdog * 20))
            << dock->countOf("settings_display") - reads << " listings asked for; the view shows '"
            << session->state().displayName() << "' and " << session->state().settings().size() << " settings";
        if (c.second == 0 && c.restart == 0) {
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_EQ(outcomes[0], Outcome::Abandoned);
            EXPECT_LE(dock->countOf("settings_display"), reads + 2);
        }
        // Nothing more is asked; the stream runs.
        ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 3s));
        const std::size_t asked = dock->countOf("settings_display");
        runFor(timeOuts(c.late) + timings.replyTimeout * 2 + timings.watchdog * 3);
        EXPECT_EQ(dock->countOf("settings_display"), asked);
        EXPECT_EQ(session->state().displayName(), name);
        EXPECT_EQ(session->state().settings(), dock->settings());
        // Every change was taken: none is reported otherwise.
        for (const auto outcome : outcomes) EXPECT_NE(outcome, Outcome::NotSaved);
        // A later change finds there what it compares with.
        dock->clearFaults();
        completion = std::make_shared<Completion>();
        ASSERT_TRUE(session->applyConfig({{"portMode", "charge_sync"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Saved) << completion->message;
        EXPECT_EQ(dock->settings().at("sync_chrg"), "1 1 1 1");
        EXPECT_EQ(log.count("not saved"), notSaved) << log.str();
        EXPECT_EQ(log.count("sync_chrg not written"), notWritten) << log.str();
        dock->setEchoed(nullptr);
        replugWell();
    }
}

TEST_F(SettingsSession, OutOfStepAChangeIsJudgedOnlyByAListingThatHoldsIt) {
    // "bd" answered without a board: the dock may be answering lines of before the
    // session, so a listing that lacks a value written may be older than the write. A
    // change the dock refuses is then abandoned, not reported not saved; one it takes is
    // saved by the listing that shows it; a value the listing already shows is written.
    dock->emptyReply("bd", 1);
    startStreaming(quick());
    ASSERT_TRUE(log.contains("'bd' answered with no board; asking again"));
    ASSERT_FALSE(session->commands().inStep());
    const std::string refused(DockSim::kMaxNameBytes + 1, 'n');
    ASSERT_TRUE(session->applyConfig({{"name", refused}}, done()));
    ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
    EXPECT_EQ(completion->outcome, Outcome::Abandoned);
    EXPECT_EQ(completion->message, "the listings that came lack what it wrote, and may be older than it");
    EXPECT_EQ(session->state().displayName(), "Desk dock");
    ASSERT_TRUE(runUntil([&] { return seam().streaming() && !seam().rereadWanted(); }, 3s));
    for (const char* name : {"Bench", "Bench"}) {
        SCOPED_TRACE(name);
        completion = std::make_shared<Completion>();
        dock->clearLog();
        ASSERT_TRUE(session->applyConfig({{"name", name}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Saved);
        EXPECT_EQ(dock->countOf(std::string("settings_set local_name ") + name), 1u);
        EXPECT_EQ(session->state().displayName(), name);
        ASSERT_TRUE(runUntil([&] { return seam().streaming(); }, 3s));
    }
    EXPECT_FALSE(log.contains("not saved")) << log.str();
}

TEST_F(SettingsSession, ARereadNeverAnsweredKeepsTheStreamAndTheLogQuiet) {
    // After a change the dock stops answering "settings_display", or goes wholly mute.
    // Over a minute's worth of watchdog ticks the stream runs between the re-reads, the
    // re-reads back off, and the log gets the one warning about the missing listing.
    struct Case {
        const char* what;
        std::function<void(DockSim&)> mute;
        bool streams;  // the dock still sends records
    };
    const Case cases[] = {
        {"the listing unanswered", [](DockSim& d) { d.silence("settings_display"); }, true},
        {"the whole dock mute", [](DockSim& d) { d.setSilent(true); }, false},
    };
    auto timings = quick();
    timings.watchdog = 100ms;
    timings.replyTimeout = 100ms;
    timings.settle = 20ms;
    // The real watchdog ticks every 2 s.
    const auto minute = timings.watchdog * 30;
    const std::string warning = " WARN  Dock d1: no settings listing after 3 tries; still asking\n";
    DockSim::Readings running;
    running.uptimeRuns = true;
    const auto defaults = dock->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        completion = std::make_shared<Completion>();
        dock->setSettings(defaults);
        dock->setReadings(running);
        startStreaming(timings);
        c.mute(*dock);
        ASSERT_TRUE(session->applyConfig({{"name", "Bench"}}, done()));
        ASSERT_TRUE(runUntil([&] { return completion->calls > 0; }, 3s));
        EXPECT_EQ(completion->outcome, Outcome::Abandoned);
        const auto uptime = session->state().uptimeSeconds();
        const std::size_t linesBefore = log.count("\n");
        const std::size_t warnedBefore = log.count(warning);
        const std::size_t readsBefore = dock->countOf("settings_display");
        runFor(minute);
        EXPECT_EQ(log.count(warning), warnedBefore + 1);
        EXPECT_LE(log.count("\n") - linesBefore, 2u) << log.str();
        const std::size_t reads = dock->countOf("settings_display") - readsBefore;
        EXPECT_GE(reads, 4u);
        EXPECT_LE(reads, 8u);
        // The stream is started again after each of them.
        EXPECT_GE(dock->countOf("stream 1000") + 1, reads);
        if (c.streams) {
            EXPECT_GT(session->state().uptimeSeconds(), uptime);
        }
        replugWell();
    }
}

TEST(ClientConsoleText, ACharacterCutByAReadWaitsForTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> passed;
    };
    const std::string euro = "\xe2\x82\xac";
    const std::string face = "\xf0\x9f\x98\x80";
    const Case cases[] = {
        {"whole characters", {"a" + euro, face + "b"}, {"a" + euro, face + "b"}},
        {"after the first byte",
         {"a\xe2",
          "\x82\xac"
          "b"},
         {"a", euro + "b"}},
        {"after the second byte", {"a\xe2\x82", "\xac"}, {"a", euro}},
        {"four bytes cut twice", {"\xf0", "\x9f\x98", "\x80!"}, {"", "", face + "!"}},
        {"two bytes", {"\xc3", "\xa9"}, {"", "\xc3\xa9"}},
        // Not the start of a character: passed on for the JSON layer to replace.
        {"stray bytes", {"\x80", "\xff", "\xc0"}, {"\x80", "\xff", "\xc0"}},
        {"a start that never goes on", {"\xe2", "x"}, {"", "\xe2x"}},
        {"a character in 4000",
         {std::string(4000 * 3 - 1, 'x') + "\xe2", "\x82\xac"},
         {std::string(4000 * 3 - 1, 'x'), euro}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        DockSession session(io, "d1");
        std::vector<std::string> passed;
        for (const auto& read : c.reads) passed.push_back(session.forClient(read));
        EXPECT_EQ(passed, c.passed);
    }
}

}  // namespace
}  // namespace sessiontest
