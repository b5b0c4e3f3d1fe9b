// Console writes and settings changes through the dock registry, against a simulated
// dock: what is refused while a firmware operation holds the dock, what clients and the
// log hear of a change that is cut off, and the stream interval a re-opened port keeps.
#include "dock/DockManager.h"
#include "core/Log.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/docksim/DockSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::DockManager;
using tavtest::DockSim;
using Result = DockManager::Result;

struct Sent {
    std::string method;
    json params;
};

class ManagerConsole : public ::testing::Test {
public:
    void SetUp() override {
        dock = std::make_unique<DockSim>(tty, 4);
        defaults = dock->settings();
        std::ofstream(firmwareFile) << "firmware\n";
        // An updater that takes a moment and succeeds.
        std::ofstream(updater) << "#!/bin/sh\nsleep 0.3\n";
        std::filesystem::permissions(updater, std::filesystem::perms::owner_all);
    }

    void TearDown() override {
        stopManager();
        tavrel::log::setVerbose(false);
        if (HasFailure()) std::fprintf(stderr, "--- service log ---\n%s", log.str().c_str());
    }

    tavrel::usb::Dock scanned(bool bootloader = false) const {
        tavrel::usb::Dock found;
        found.id = id;
        found.bootloader = bootloader;
        found.bus = 3;
        found.path = "1";
        tavrel::usb::ControlPort control;
        control.tty = tty;
        control.device.bus = 3;
        control.device.path = "1.4";
        control.device.vendorId = "0403";
        control.device.serialNumber = "SA";
        found.control = control;
        return found;
    }

    // A registry with the dock plugged, its session named and streaming.
    void startManager(std::chrono::milliseconds consoleHold = 500ms) {
        DockManager::Setup setup;
        setup.notify = [this](const std::string& method, const json& params) { sent.push_back({method, params}); };
        setup.updaterPath = updater;
        setup.sessionTimings.replyTimeout = 400ms;
        setup.sessionTimings.retryPause = 60ms;
        setup.sessionTimings.watchdog = 300ms;
        setup.sessionTimings.settle = 50ms;
        setup.sessionTimings.consoleHold = consoleHold;
        manager = std::make_unique<DockManager>(io, setup);
        manager->update({scanned()});
        ASSERT_TRUE(runUntil(idle, 5s));
        sent.clear();
        dock->clearLog();
    }

    void stopManager() {
        if (!manager) return;
        manager->stop();
        manager.reset();
        io.restart();
        io.poll();
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();
            if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void runFor(std::chrono::milliseconds time) {
        runUntil([] { return false; }, time);
    }

    // No firmware operation, the port open, the session named and streaming, nothing queued.
    std::function<bool()> idle = [this] {
        const auto* entry = manager->find(id);
        if (entry == nullptr || tavrel::AttachedDock::ForTests{*entry}.firmwareState() != tavrel::FirmwareState::Idle ||
            !entry->link() || !entry->session())
            return false;
        auto& session = *entry->session();
        // The prompt answering "stream" read too: a prompt still on its way when the
        // manager stops would reach the next session as the reply to its first command.
        return session.state().named() && tavrel::DockSession::ForTests{session}.streaming() &&
               !session.commands().busy() && session.commands().waiting().empty() &&
               !session.commands().awaitingPrompt();
    };

    std::vector<json> changedDocks() const {
        std::vector<json> docks;
        for (const auto& s : sent)
            if (s.method == "dock.changed") docks.push_back(s.params["dock"]);
        return docks;
    }

    // A control byte in the id: every line that names the dock escapes it.
    const std::string id = "A\x1b[2J";
    const std::string shownId = "A\\x1b[2J";
    tavtest::CapturedLog log;
    tavtest::TempDir dir{"mc"};
    std::string tty = (dir.path() / "ttyUSB0").string();
    std::string firmwareFile = (dir.path() / "dock.fw").string();
    std::string updater = (dir.path() / "updater").string();
    std::unique_ptr<DockSim> dock;
    std::map<std::string, std::string> defaults;
    asio::io_context io;
    std::vector<Sent> sent;
    std::unique_ptr<DockManager> manager;
};

TEST_F(ManagerConsole, AFirmwareOperationHoldsTheConsoleFromItsAcceptance) {
    struct Case {
        const char* what;
        std::function<Result(DockManager&, const std::string&, std::string&)> operation;
    };
    const std::string file = firmwareFile;
    const Case cases[] = {
        {"install", [file](DockManager& m, const std::string& id,
                           std::string& error) { return m.installFirmware(id, "", file, error); }},
        {"leaving the bootloader",
         [](DockManager& m, const std::string& id, std::string& error) { return m.exitBootloader(id, error); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startManager();
        std::string error;
        ASSERT_EQ(c.operation(*manager, id, error), Result::Ok) << error;
        // During the hand-over the port is still open, but no longer the clients'.
        ASSERT_TRUE(manager->find(id)->link());
        json out;
        EXPECT_EQ(manager->writeSerial(id, "help\r\n"), Result::Busy);
        EXPECT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Busy);
        EXPECT_EQ(out, nullptr);
        ASSERT_TRUE(runUntil([&] { return !manager->find(id)->link(); }, 2s));
        EXPECT_EQ(manager->writeSerial(id, "help\r\n"), Result::Busy);
        EXPECT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Busy);
        EXPECT_EQ(dock->countOf("help"), 0u);
        EXPECT_EQ(dock->countOf("settings_unlock"), 0u);

        // Once it has ended, both are the clients' again.
        ASSERT_TRUE(runUntil(idle, 8s));
        EXPECT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Ok);
        EXPECT_TRUE(out.contains("config"));
        stopManager();
        dock->setSettings(defaults);
    }
}

TEST_F(ManagerConsole, AnAbandonedChangeIsLoggedAndAnnounced) {
    struct Case {
        const char* why;
        // Cuts the change off; runs right after the change was accepted.
        std::function<void(ManagerConsole&)> interrupt;
    };
    const Case cases[] = {
        {"a newer change replaced it",
         [](ManagerConsole& t) {
             json out;
             EXPECT_EQ(t.manager->setConfig(t.id, {{"name", "Shelf"}}, out), Result::Ok);
         }},
        {"a client wrote to the console",
         [](ManagerConsole& t) { EXPECT_EQ(t.manager->writeSerial(t.id, "help\r\n"), Result::Ok); }},
        {"the control port goes to the firmware updater",
         [](ManagerConsole& t) {
             std::string error;
             EXPECT_EQ(t.manager->installFirmware(t.id, "", t.firmwareFile, error), Result::Ok);
         }},
        {"no answer to 'settings_display'", [](ManagerConsole&) {}},
        {"the control port failed",
         [](ManagerConsole& t) {
             // Unplugged with the unlock on its way, back 0.6 s later.
             ASSERT_TRUE(t.runUntil([&] { return t.dock->countOf("settings_unlock") > 0; }, 2s));
             t.dock->unplug();
             t.runFor(600ms);
             t.dock->plug();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        dock->setSettings(defaults);
        startManager();
        tavrel::log::setVerbose(true);
        // The change is caught with its unlock on the way, or its listing never comes.
        dock->late("settings_unlock", 300ms, 1);
        dock->silence("settings_display", 1);
        json out;
        ASSERT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Ok);
        c.interrupt(*this);
        const std::string warning = " WARN  Dock " + shownId + ": settings change abandoned: " + c.why + "\n";
        ASSERT_TRUE(runUntil([&] { return log.contains(warning); }, 3s));
        EXPECT_EQ(log.count(warning), 1u);
        // Clients hear of it, with the settings as they stand.
        const auto docks = changedDocks();
        ASSERT_FALSE(docks.empty());
        EXPECT_EQ(docks.front()["id"], id);
        EXPECT_EQ(docks.front()["config"]["name"], "Desk dock");
        dock->clearFaults();
        ASSERT_TRUE(runUntil(idle, 8s));
        stopManager();
        sent.clear();
        tavrel::log::setVerbose(false);
    }
    EXPECT_TRUE(log.contains(" DEBUG Dock " + shownId + " tx: help\\r\\n\n"));
}

TEST_F(ManagerConsole, ARefusedValueFailsTheChangeInTheLog) {
    startManager();
    dock->refuse("settings_set", DockSim::Refusal::Value, 1);
    json out;
    ASSERT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Ok);
    const std::string warning = " WARN  Dock " + shownId + ": settings not saved: local_name\n";
    ASSERT_TRUE(runUntil([&] { return log.contains(warning); }, 3s));
    const auto docks = changedDocks();
    ASSERT_EQ(docks.size(), 1u);
    EXPECT_EQ(docks.front()["config"]["name"], "Desk dock");
}

TEST_F(ManagerConsole, ASessionWhosePortFailedSendsAndLogsNothingMore) {
    // Unplugged with a change under way, and left so until the retry: the old session's
    // commands went nowhere and nobody waits for their answers.
    startManager();
    dock->late("settings_unlock", 300ms, 1);
    json out;
    ASSERT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Ok);
    ASSERT_TRUE(runUntil([&] { return dock->countOf("settings_unlock") > 0; }, 2s));
    dock->unplug();
    ASSERT_TRUE(runUntil([&] { return log.contains("settings change abandoned: the control port failed"); }, 2s));
    const std::string before = log.str();
    // Past several reply time-outs and watchdog ticks, short of the 3 s retry.
    runFor(2s);
    EXPECT_EQ(log.str(), before);
    EXPECT_EQ(log.count("no reply to"), 0u);
    const auto* session = manager->find(id)->session();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->commands().busy());
    EXPECT_TRUE(session->commands().waiting().empty());
    // What the dock said is still shown.
    EXPECT_TRUE(session->state().named());
}

// A dock reads its console at its line rate: past a bound of bytes still waiting for it,
// a client's write is refused whole, and nothing of an accepted one is lost.
TEST_F(ManagerConsole, ConsoleInputIsBoundedWhileTheDockIsStillReading) {
    startManager();
    dock->setReading(false);
    const std::string big = std::string(1024 * 1024, 'a') + "\r\n";
    // Nothing waits: a write of any size finds room.
    ASSERT_EQ(manager->writeSerial(id, big), Result::Ok);
    const auto waiting = [&] { return manager->find(id)->session()->inputWaiting(); };
    ASSERT_TRUE(runUntil([&] { return waiting() > DockManager::kConsoleBacklog; }, 2s));
    EXPECT_EQ(manager->writeSerial(id, "b\r\n"), Result::Backlogged);
    EXPECT_EQ(manager->writeSerial(id, ""), Result::Backlogged);

    dock->setReading(true);
    ASSERT_TRUE(runUntil([&] { return waiting() == 0; }, 20s));
    EXPECT_EQ(manager->writeSerial(id, "c\r\n"), Result::Ok);
    ASSERT_TRUE(runUntil([&] { return dock->received().find("c\r\n") != std::string::npos; }, 3s));
    const std::string received = dock->received();
    const auto at = received.find(big);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(received.find("c\r\n", at + big.size()), std::string::npos);
    EXPECT_EQ(received.find('b'), std::string::npos);
}

TEST_F(ManagerConsole, ABoundedWriteFitsBesideWhatStillWaits) {
    startManager();
    dock->setReading(false);
    // Stop the stream first, so that later writes go straight to the link.
    ASSERT_EQ(manager->writeSerial(id, "\r\n"), Result::Ok);
    ASSERT_TRUE(runUntil([&] { return manager->find(id)->session()->inputWaiting() == 0; }, 2s));
    const auto waiting = [&] { return manager->find(id)->session()->inputWaiting(); };
    // Fill the terminal until bytes stay waiting in the link.
    for (int i = 0; i < 200 && waiting() == 0; ++i) {
        ASSERT_EQ(manager->writeSerial(id, std::string(4096, 'a')), Result::Ok);
        runFor(5ms);
    }
    const std::size_t held = waiting();
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, DockManager::kConsoleBacklog / 2);
    EXPECT_EQ(manager->writeSerial(id, std::string(DockManager::kConsoleBacklog - held, 'd')), Result::Ok);
    EXPECT_EQ(manager->writeSerial(id, "e"), Result::Backlogged);
    dock->setReading(true);
}

// A dock reading at its line rate takes a long write for longer than the hold: the
// console stays the client's until the hold has run from the write's last byte, so the
// client sees the dock's answer to every line, and a settings change made meanwhile
// waits for the console and then goes to a dock that answers only it.
TEST_F(ManagerConsole, ALongWriteHoldsTheConsoleUntilTheHoldAfterItsLastByte) {
    const auto hold = 1500ms;
    startManager(hold);
    // 200 KB take the dock about 3 s to read; the hold alone would end halfway.
    dock->setReadPace(64000);
    const int lines = 2048;
    std::string data;
    std::string answers;
    for (int i = 0; i < lines; ++i) {
        std::string line = "echo " + std::to_string(10000 + i) + " ";
        line.resize(98, 'y');
        data += line + "\r\n";
        answers += line + "\r\n'echo' is not valid\r\n>> ";
    }
    ASSERT_EQ(manager->writeSerial(id, data), Result::Ok);
    // The change is made while the write is still on its way.
    ASSERT_TRUE(runUntil([&] { return dock->commands().size() > 100; }, 3s));
    ASSERT_GT(manager->find(id)->session()->inputWaiting(), 0u);
    json out;
    ASSERT_EQ(manager->setConfig(id, {{"name", "Bench"}}, out), Result::Ok);
    // The completion announces the dock with the name read back.
    const auto renamed = [&] {
        const auto docks = changedDocks();
        return !docks.empty() && docks.back()["config"]["name"] == "Bench";
    };
    ASSERT_TRUE(runUntil([&] { return renamed() && idle(); }, 15s));

    std::string seen;
    for (const auto& s : sent)
        if (s.method == "serial.data") seen += s.params["data"].get<std::string>();
    ASSERT_GE(seen.size(), answers.size());
    EXPECT_EQ(seen.substr(seen.size() - answers.size()), answers);
    EXPECT_FALSE(log.contains(" WARN ")) << log.str();

    // Nothing of the session's went out amid the client's lines.
    const auto commands = dock->commands();
    ASSERT_EQ(commands.size(), 1u + lines + 4u);
    EXPECT_EQ(commands.front(), "q");
    EXPECT_EQ(std::vector<std::string>(commands.end() - 4, commands.end()),
              (std::vector<std::string>{"settings_unlock", "settings_set local_name Bench", "settings_display",
                                        "stream 1000"}));
}

TEST_F(ManagerConsole, AReopenedPortKeepsTheIntervalItWasSetTo) {
    struct Case {
        const char* what;
        std::function<void(ManagerConsole&)> reopen;
    };
    const Case cases[] = {
        {"unplugged and back",
         [](ManagerConsole& t) {
             t.manager->update({});
             t.manager->update({t.scanned()});
         }},
        {"to the bootloader and back",
         [](ManagerConsole& t) {
             t.manager->update({t.scanned(true)});
             t.manager->update({t.scanned()});
         }},
        {"after a firmware install",
         [](ManagerConsole& t) {
             std::string error;
             ASSERT_EQ(t.manager->installFirmware(t.id, "", t.firmwareFile, error), Result::Ok) << error;
         }},
    };
    startManager();
    json out;
    ASSERT_EQ(manager->setConfig(id, {{"updateIntervalSeconds", 5}}, out), Result::Ok);
    ASSERT_TRUE(runUntil([&] { return dock->streamIntervalMs() == 5000 && idle(); }, 3s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dock->clearLog();
        c.reopen(*this);
        // A new session begins with the board query.
        ASSERT_TRUE(runUntil([&] { return dock->countOf("bd") > 0 && idle(); }, 8s));
        EXPECT_EQ(dock->countOf("stream 5000"), 1u);
        EXPECT_EQ(dock->countOf("stream 1000"), 0u);
        EXPECT_EQ(manager->list()["docks"][0]["config"]["updateIntervalSeconds"], 5);
    }
}

}  // namespace
