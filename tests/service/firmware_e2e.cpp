// Firmware installs and leaving the bootloader through the real tavrel: which requests
// are refused, the hand-over of the control port (700 ms after the request, the port
// closed before the updater runs and opened again with a new session afterwards), the
// dock held busy throughout, the second attempt without "--bootloader", and whole updates
// by the real plovet of a simulated dock that re-enumerates in its bootloader. Tests
// named "Slow" keep plovet's real timings; the others run with its test-only time scale.
#include "support/DockWaits.h"
#include "support/Tavrel.h"
#include "support/bootsim/PlovetRun.h"
#include "support/docksim/DockSim.h"
#include "support/flashdock/FlashableDock.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace tavtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kUnableToDetect = "ERROR: Unable to detect a Quorvex hub on port /dev/x";

class FirmwareE2E : public ::testing::Test {
protected:
    TempDir dir{"tvf"};
    UsbTree usb{dir.path()};
    std::string stubLog = (dir / "stub.log").string();
    std::string firmwareFile = (dir / "dock.fw").string();

    void SetUp() override { writeFile(firmwareFile, "firmware"); }

    std::unique_ptr<Tavrel> startTavrel(const std::string& updater,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
        Tavrel::Options options;
        options.env = usb.env();
        options.env.merge(env);
        options.extraArgs = {"--plovet", updater};
        return std::make_unique<Tavrel>(options);
    }

    // The stand-in updater's environment: its log, then the given settings.
    std::map<std::string, std::optional<std::string>> stub(std::map<std::string, std::optional<std::string>> env) {
        env["UPDATERSTUB_LOG"] = stubLog;
        return env;
    }

    // Runs of the stand-in so far, each the list of its arguments.
    std::vector<std::vector<std::string>> stubRuns() const {
        std::vector<std::vector<std::string>> runs;
        if (!std::filesystem::exists(stubLog)) return runs;
        std::vector<std::string> args;
        std::istringstream in(readFile(stubLog));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
            if (line == "ready") runs.push_back(std::exchange(args, {}));
        }
        return runs;
    }

    bool waitStubRuns(size_t n, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (stubRuns().size() < n) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    static json dockOf(RpcClient& client, const std::string& id) {
        const json list = client.result("docks.list");
        for (const auto& dock : list["docks"])
            if (dock["id"] == id) return dock;
        return nullptr;
    }

    // A dock object's firmware operation; no firmware view (a new session that has not
    // named itself yet) means none runs.
    static std::string updateState(const json& dock) {
        const json& firmware = dock.at("firmware");
        if (!firmware.is_object() || !firmware.contains("update")) return "idle";
        return firmware.at("update").at("state").get<std::string>();
    }

    // The next "dock.changed" whose firmware update reads the state; the ones before it
    // are appended to seen.
    static std::optional<json> waitUpdateState(RpcClient& client, const std::string& state,
                                               std::chrono::milliseconds timeout, std::vector<json>* seen = nullptr) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto changed = client.waitNotification("dock.changed", left);
            if (!changed) return std::nullopt;
            const json dock = (*changed)["params"]["dock"];
            if (seen) seen->push_back(dock);
            if (updateState(dock) == state) return dock;
        }
        return std::nullopt;
    }
};

struct Refusal {
    std::string method;
    json params;
    int code;
    std::string message;
};

}  // namespace

TEST_F(FirmwareE2E, RefusedRequestsChangeNothing) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    usb.addDock(1, "3", "FTB2", "");         // no control tty
    usb.addDock(1, "4", "FTC3", "ttyUSB3");  // a tty whose node is missing
    auto folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);
    auto tavrel = startTavrel(UPDATER_STUB, stub({}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    const json before = dockOf(*client, "FTA1");

    const std::vector<Refusal> refusals = {
        {"dock.installFirmware",
         {{"file", firmwareFile}},
         -32602,
         "dock.installFirmware requires a string parameter dockId"},
        {"dock.exitBootloader", {{"dockId", 7}}, -32602, "dock.exitBootloader requires a string parameter dockId"},
        {"dock.installFirmware", {{"dockId", "NOPE"}, {"file", firmwareFile}}, -32001, "No dock with id NOPE"},
        {"dock.exitBootloader", {{"dockId", "NOPE"}}, -32001, "No dock with id NOPE"},
        {"dock.installFirmware",
         {{"dockId", "FTB2"}, {"file", firmwareFile}},
         -32002,
         "The control port of dock FTB2 is not open"},
        {"dock.exitBootloader", {{"dockId", "FTB2"}}, -32002, "The control port of dock FTB2 is not open"},
        // Listed with a control tty whose device node does not exist.
        {"dock.installFirmware",
         {{"dockId", "FTC3"}, {"file", firmwareFile}},
         -32002,
         "The control port of dock FTC3 is not open"},
        {"dock.exitBootloader", {{"dockId", "FTC3"}}, -32002, "The control port of dock FTC3 is not open"},
        {"dock.installFirmware", {{"dockId", "FTA1"}}, -32602, "dock.installFirmware requires a string parameter file"},
        {"dock.installFirmware",
         {{"dockId", "FTA1"}, {"file", 12}},
         -32602,
         "dock.installFirmware requires a string parameter file"},
        {"dock.installFirmware", {{"dockId", "NOPE"}}, -32602, "dock.installFirmware requires a string parameter file"},
        {"dock.installFirmware", {{"dockId", "FTA1"}, {"file", ""}}, -32003, "no firmware file at "},
        {"dock.installFirmware",
         {{"dockId", "FTA1"}, {"file", firmwareFile + ".missing"}},
         -32003,
         "no firmware file at " + firmwareFile + ".missing"},
        {"dock.installFirmware", {{"dockId", "FTA1"}, {"file", folder}}, -32003, "no firmware file at " + folder},
    };
    for (const auto& r : refusals) {
        auto response = client->call(r.method, r.params);
        ASSERT_TRUE(response) << r.method << " " << r.params.dump();
        EXPECT_EQ((*response)["error"]["code"], r.code) << r.method << " " << r.params.dump();
        EXPECT_EQ((*response)["error"]["message"], r.message) << r.method << " " << r.params.dump();
    }
    EXPECT_EQ(dockOf(*client, "FTA1")["firmware"], before["firmware"]);
    EXPECT_EQ(dockOf(*client, "FTA1")["serial"]["state"], "open");
    EXPECT_TRUE(stubRuns().empty());
    EXPECT_EQ(sim->countOf("q"), 0u);

    // Without an updater both are refused with the reason, before the file is looked at.
    tavrel.reset();
    auto without = startTavrel((dir / "no-plovet").string());
    auto second = without->client();
    ASSERT_TRUE(waitNamed(*second, "FTA1")) << without->process().err();
    const std::string reason = "plovet was not found; it ships beside Tavrel, or use --plovet";
    for (const auto& [method, params] :
         std::vector<std::pair<std::string, json>>{{"dock.installFirmware", {{"dockId", "FTA1"}, {"file", "x"}}},
                                                   {"dock.exitBootloader", {{"dockId", "FTA1"}}}}) {
        auto response = second->call(method, params);
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"]["code"], -32003) << method;
        EXPECT_EQ((*response)["error"]["message"], reason) << method;
    }
}

TEST_F(FirmwareE2E, HandOverThenASecondAttemptWithoutBootloader) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel =
        startTavrel(UPDATER_STUB, stub({{"UPDATERSTUB_ERR", kUnableToDetect + "\n"}, {"UPDATERSTUB_EXIT", "255"}}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    ASSERT_TRUE(waitNamingAnnounced(*client));
    const size_t commandsBefore = sim->commands().size();

    const auto asked = Clock::now();
    auto response = client->call(
        "dock.installFirmware", {{"dockId", "FTA1"}, {"file", firmwareFile}, {"version", "3.01\x1b[2J\nINFO  forged"}});
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"], json::object());
    // The announcement of "installing" came before the response.
    auto queued = client->takeNotifications();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front()["method"], "dock.changed");
    EXPECT_EQ(queued.front()["params"]["dock"]["firmware"]["update"],
              json::parse(R"({"error":null,"percent":0,"state":"installing"})"));
    EXPECT_EQ(queued.front()["params"]["dock"]["firmware"]["installed"]["version"], "2.4.1");
    EXPECT_TRUE(sim->waitForCommand("q", 2s, commandsBefore));

    ASSERT_TRUE(waitStubRuns(1, 5s));
    const auto firstRun = Clock::now() - asked;
    EXPECT_GE(firstRun, 700ms);
    EXPECT_LT(firstRun, 2000ms);

    std::vector<json> seen;
    auto failed = waitUpdateState(*client, "failed", 10s, &seen);
    ASSERT_TRUE(failed);
    const auto finished = Clock::now() - asked;
    // Clients saw the port close for the hand-over.
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [](const json& dock) {
                               return updateState(dock) == "installing" && dock["serial"]["state"] == "closed";
                           }),
              seen.end());
    EXPECT_EQ((*failed)["firmware"]["update"]["error"], kUnableToDetect);
    EXPECT_EQ((*failed)["id"], "FTA1");
    // The second attempt followed 700 ms after the first one's end.
    EXPECT_GE(finished, 1400ms);
    auto runs = stubRuns();
    ASSERT_EQ(runs.size(), 2u);
    const std::vector<std::string> withBootloader = {
        "--fw", firmwareFile, "--port", (usb.devRoot() / "ttyUSB0").string(), "--bootloader", "--no-status", "--force"};
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()), withBootloader);
    auto withoutBootloader = withBootloader;
    withoutBootloader.erase(withoutBootloader.begin() + 4);
    EXPECT_EQ(std::vector<std::string>(runs[1].begin() + 1, runs[1].end()), withoutBootloader);

    // The port was opened again with a new session.
    EXPECT_TRUE(sim->waitForCommand("bd", 5s, commandsBefore));
    EXPECT_TRUE(waitNamed(*client, "FTA1"));
    EXPECT_EQ(dockOf(*client, "FTA1")["firmware"]["update"]["state"], "failed");

    const std::string& err = tavrel->process().err();
    const std::string port = (usb.devRoot() / "ttyUSB0").string();
    EXPECT_NE(err.find("INFO  Dock FTA1: installing firmware 3.01\\x1b[2J\\nINFO  forged from " + firmwareFile + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("\nINFO  forged"), std::string::npos);
    EXPECT_NE(err.find("INFO  Dock FTA1: no answer from the firmware; trying again in case the dock is already in its "
                       "bootloader\n"),
              std::string::npos);
    EXPECT_NE(err.find("WARN  Dock FTA1: firmware update failed: " + kUnableToDetect + "\n"), std::string::npos);
    // Closed before the updater ran, opened again after its end.
    const size_t closed = err.find("INFO  Dock FTA1: control port " + port + " closed");
    const size_t running = err.find("Running " + std::string(UPDATER_STUB) + " on " + port);
    const size_t reopened = err.find("INFO  Dock FTA1: control port " + port + " open", closed);
    EXPECT_LT(closed, running);
    EXPECT_NE(reopened, std::string::npos);
    EXPECT_GT(reopened, running);
}

TEST_F(FirmwareE2E, BusyFromTheRequestUntilTheEnd) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel(UPDATER_STUB, stub({{"UPDATERSTUB_SLEEP_MS", "1500"}}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();

    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", "FTA1"}, {"file", firmwareFile}}), json::object());
    // During the hand-over: a scan that lacks the dock keeps it, and further requests are refused.
    usb.remove("1-2");
    for (const std::string method : {"dock.installFirmware", "dock.exitBootloader"}) {
        auto response = client->call(method, {{"dockId", "FTA1"}, {"file", firmwareFile}});
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["error"]["code"], -32004) << method;
        EXPECT_EQ((*response)["error"]["message"], "Dock FTA1 is busy with another operation") << method;
    }
    EXPECT_TRUE(tavrel->process().waitForErr("Running ", 5s));
    EXPECT_FALSE(dockOf(*client, "FTA1").is_null());
    // While the updater runs.
    auto response = client->call("dock.exitBootloader", {{"dockId", "FTA1"}});
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"]["code"], -32004);
    usb.addDock(1, "2", "FTA1", "ttyUSB0");

    auto idle = waitUpdateState(*client, "idle", 10s);
    ASSERT_TRUE(idle);
    EXPECT_EQ(stubRuns().size(), 1u);
    for (const auto& n : client->takeNotifications()) EXPECT_NE(n["method"], "dock.removed");
    // The log line is written before the notification, but its pipe is read apart.
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  Dock FTA1: firmware update finished\n", 2s));
    EXPECT_TRUE(waitNamed(*client, "FTA1"));
}

// A dock's id comes from its adapter's serial number: its control bytes reach the
// firmware lines of the log escaped, as do the updater's own lines.
TEST_F(FirmwareE2E, LogLinesCarryNoControlBytes) {
    const std::string id = std::string("FT\x1b[2J\x07") + "-A1";
    const std::string shown = "FT\\x1b[2J\\x07-A1";
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", id, "ttyUSB0");
    auto tavrel = startTavrel(UPDATER_STUB,
                              stub({{"UPDATERSTUB_ERR", kUnableToDetect + "\x1b[0m\n"}, {"UPDATERSTUB_EXIT", "255"}}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, id)) << tavrel->process().err();

    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", id}, {"file", firmwareFile}}), json::object());
    ASSERT_TRUE(waitUpdateState(*client, "failed", 10s));
    ASSERT_TRUE(waitNamed(*client, id));
    EXPECT_EQ(client->result("dock.exitBootloader", {{"dockId", id}}), json::object());
    ASSERT_TRUE(waitUpdateState(*client, "failed", 10s));

    const std::string failure = kUnableToDetect + "\\x1b[0m";
    for (const std::string& line : {
             "INFO  Dock " + shown + ": installing firmware " + firmwareFile + "\n",
             "INFO  Dock " + shown +
                 ": no answer from the firmware; trying again in case the dock is already in its "
                 "bootloader\n",
             "WARN  plovet: " + failure + "\n",
             "WARN  Dock " + shown + ": firmware update failed: " + failure + "\n",
             "INFO  Dock " + shown + ": telling it to leave the bootloader\n",
             "WARN  Dock " + shown + ": leaving the bootloader failed: " + failure + "\n",
         })
        EXPECT_TRUE(tavrel->process().waitForErr(line, 2s)) << line << "\n" << tavrel->process().err();
    const std::string& err = tavrel->process().err();
    EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << err;
}

// A dock still listed whose control port node is gone (the adapter pulled, its USB
// devices not yet) has nothing the updater could open: both operations answer at once
// as for a port that is not open, and nothing starts.
TEST_F(FirmwareE2E, ListedWithoutItsPortNodeIsRefusedAtOnce) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel(UPDATER_STUB, stub({}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
    ASSERT_TRUE(waitNamingAnnounced(*client));
    sim->unplug();
    auto broken = client->waitNotification("dock.changed", 5s);
    ASSERT_TRUE(broken);
    EXPECT_EQ((*broken)["params"]["dock"]["serial"]["state"], "error");
    client->takeNotifications();
    for (const std::string method : {"dock.installFirmware", "dock.exitBootloader"}) {
        auto response = client->call(method, {{"dockId", "FTA1"}, {"file", firmwareFile}});
        ASSERT_TRUE(response) << method;
        EXPECT_EQ((*response)["error"]["code"], -32002) << method;
        EXPECT_EQ((*response)["error"]["message"], "The control port of dock FTA1 is not open") << method;
    }
    // Refused requests change nothing: no "installing", no hand-over, no updater.
    client->pump(1s);
    for (const auto& n : client->takeNotifications()) {
        if (n["method"] == "dock.changed") {
            EXPECT_EQ(updateState(n["params"]["dock"]), "idle") << n.dump();
        }
    }
    EXPECT_EQ(updateState(dockOf(*client, "FTA1")), "idle");
    EXPECT_TRUE(stubRuns().empty());
    const std::string& err = tavrel->process().err();
    EXPECT_EQ(err.find("the dock left the USB tree"), std::string::npos) << err;
}

// A dock whose adapter is pulled before the console has let go is not handed to the
// updater: the operation fails at once, and the dock leaves the list when it ends.
TEST_F(FirmwareE2E, PulledDuringTheHandOverFailsAtOnce) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel(UPDATER_STUB, stub({}));
    auto client = tavrel->client();
    struct Row {
        std::string method;
        json params;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"dock.installFirmware",
         {{"dockId", "FTA1"}, {"file", firmwareFile}},
         "WARN  Dock FTA1: firmware update failed: the dock left the USB tree\n"},
        {"dock.exitBootloader",
         {{"dockId", "FTA1"}},
         "WARN  Dock FTA1: leaving the bootloader failed: the dock left the USB tree\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();
        ASSERT_TRUE(waitNamingAnnounced(*client));
        // Accepted, then pulled within the 700 ms of the hand-over: the port node goes
        // first, as when the adapter is pulled, and its USB devices right after.
        EXPECT_EQ(client->result(row.method, row.params), json::object());
        sim->unplug();
        usb.remove("1-2");

        auto failed = waitUpdateState(*client, "failed", 5s);
        ASSERT_TRUE(failed) << tavrel->process().err();
        EXPECT_EQ((*failed)["firmware"]["update"]["error"], "the dock left the USB tree");
        auto removed = client->waitNotification("dock.removed", 5s);
        ASSERT_TRUE(removed);
        EXPECT_EQ((*removed)["params"]["dockId"], "FTA1");
        EXPECT_TRUE(tavrel->process().waitForErr(row.logged, 1s)) << tavrel->process().err();

        sim->plug();
        usb.addDock(1, "2", "FTA1", "ttyUSB0");
    }
    EXPECT_TRUE(stubRuns().empty());
}

// SIGTERM stops the service at once, taking a running updater with it, also before the
// updater has started; the log names the dock whose firmware operation was cut short.
TEST_F(FirmwareE2E, StoppedDuringAnOperationSaysSo) {
    const std::string cutShort =
        "WARN  Dock FTA1: firmware update cut short by the service stopping; the dock may be left in its "
        "bootloader\n";
    struct Row {
        std::string name;
        std::string method;
        bool updaterRunning;
    };
    for (const Row& row : {Row{"install, updater running", "dock.installFirmware", true},
                           Row{"install, during the hand-over", "dock.installFirmware", false},
                           Row{"leaving the bootloader, updater running", "dock.exitBootloader", true}}) {
        SCOPED_TRACE(row.name);
        TempDir d{"tvs"};
        UsbTree tree{d.path()};
        auto sim = std::make_unique<DockSim>((tree.devRoot() / "ttyUSB0").string());
        tree.addDock(1, "2", "FTA1", "ttyUSB0");
        const std::string log = (d / "stub.log").string();
        Tavrel::Options options;
        options.env = tree.env();
        options.env["UPDATERSTUB_LOG"] = log;
        options.env["UPDATERSTUB_SLEEP_MS"] = "60000";
        options.extraArgs = {"--plovet", UPDATER_STUB};
        Tavrel tavrel(options);
        auto client = tavrel.client();
        ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel.process().err();
        EXPECT_EQ(client->result(row.method, {{"dockId", "FTA1"}, {"file", firmwareFile}}), json::object());
        if (row.updaterRunning) {
            ASSERT_TRUE(tavrel.process().waitForErr("Running ", 5s)) << tavrel.process().err();
        }

        const auto asked = Clock::now();
        const auto status = tavrel.stop();
        ASSERT_TRUE(status) << tavrel.process().err();
        EXPECT_EQ(*status, 0);
        // The stop itself is as quick as ever: the updater does not get to finish.
        EXPECT_LT(Clock::now() - asked, 5s);
        const std::string& err = tavrel.process().err();
        const size_t warned = err.find(cutShort);
        EXPECT_NE(warned, std::string::npos) << err;
        EXPECT_LT(warned, err.find("INFO  Stopped\n")) << err;
        EXPECT_EQ(err.find("firmware update finished"), std::string::npos) << err;
    }
}

// Removal waits while the updater runs; its end scans the USB tree again, so a dock
// pulled meanwhile leaves the list without waiting for another USB change.
TEST_F(FirmwareE2E, PulledWhileTheUpdaterRunsLeavesWhenItEnds) {
    auto sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string());
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel(UPDATER_STUB, stub({{"UPDATERSTUB_SLEEP_MS", "1500"}}));
    auto client = tavrel->client();
    ASSERT_TRUE(waitNamed(*client, "FTA1")) << tavrel->process().err();

    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", "FTA1"}, {"file", firmwareFile}}), json::object());
    ASSERT_TRUE(waitStubRuns(1, 5s));
    sim->unplug();
    usb.remove("1-2");
    // Still listed while the updater runs.
    client->pump(500ms);
    EXPECT_FALSE(dockOf(*client, "FTA1").is_null());

    ASSERT_TRUE(waitUpdateState(*client, "idle", 10s));
    auto removed = client->waitNotification("dock.removed", 3s);
    ASSERT_TRUE(removed) << tavrel->process().err();
    EXPECT_EQ((*removed)["params"]["dockId"], "FTA1");
    EXPECT_TRUE(client->result("docks.list")["docks"].empty());
}

namespace {

// Whole updates by the real plovet of a dock that re-enumerates in its bootloader.
class RealUpdate : public FirmwareE2E {
protected:
    std::unique_ptr<FlashableDock> dock;
    std::unique_ptr<Tavrel> tavrel;
    std::unique_ptr<RpcClient> client;

    void start(bool fast) {
        FlashableDock::Options options;
        options.boot.announceInterval = 50ms;
        options.boot.switchDelay = 50ms;
        options.boot.reenumerateDelay = 400ms;
        // Back on the bus before the service's next scan, which then finds it in normal mode.
        options.restartDelay = 0ms;
        dock = std::make_unique<FlashableDock>(usb, options);
        tavrel = startTavrel(
            PLOVET_BINARY, {{"PLOVET_TEST_TIME_SCALE", fast ? std::optional<std::string>(kFastScale) : std::nullopt}});
        client = tavrel->client();
        ASSERT_TRUE(waitNamed(*client, "FT12AB34")) << tavrel->process().err();
        ASSERT_TRUE(waitNamingAnnounced(*client));
    }

    // Every notification seen keeps the one id; the dock never left the registry.
    static void expectOneDock(const std::vector<json>& seen, RpcClient& client) {
        for (const auto& dock : seen) EXPECT_EQ(dock["id"], "FT12AB34");
        for (const auto& n : client.takeNotifications()) {
            EXPECT_NE(n["method"], "dock.removed");
            EXPECT_NE(n["method"], "dock.added");
            if (n["method"] == "dock.changed") {
                EXPECT_EQ(n["params"]["dock"]["id"], "FT12AB34");
            }
        }
    }

    void installs(bool fast) {
        start(fast);
        auto fw = makeFirmware(dir, "new.fw", 301, {0x0101});
        const size_t consoleBefore = dock->console().commands().size();
        EXPECT_EQ(
            client->result("dock.installFirmware", {{"dockId", "FT12AB34"}, {"file", fw.path}, {"version", "3.01"}}),
            json::object());
        ASSERT_TRUE(dock->waitForPhase(FlashableDock::Phase::Bootloader, fast ? 20s : 60s));
        EXPECT_FALSE(std::filesystem::exists(usb.devicesDir() / dock->busPath() / "manufacturer"));

        std::vector<json> seen;
        auto idle = waitUpdateState(*client, "idle", fast ? 60s : 150s, &seen);
        ASSERT_TRUE(idle) << tavrel->process().err();
        std::vector<int> percents;
        for (const auto& d : seen)
            if (updateState(d) == "installing") percents.push_back(d.at("firmware").at("update").at("percent"));
        ASSERT_GE(percents.size(), 4u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);
        EXPECT_GT(std::set<int>(percents.begin(), percents.end()).size(), 3u);
        EXPECT_TRUE(flashHoldsFirmware(dock->bootloader(), dock->bootConfig(), fw));

        // Back in its console: the service opens the port again and the dock streams.
        ASSERT_TRUE(dock->waitForPhase(FlashableDock::Phase::Console, 10s));
        EXPECT_TRUE(dock->console().waitForCommand("bd", 10s, consoleBefore));
        EXPECT_TRUE(waitNamed(*client, "FT12AB34"));
        expectOneDock(seen, *client);
        const json now = dockOf(*client, "FT12AB34");
        EXPECT_EQ(now["serial"]["state"], "open");
        EXPECT_EQ(now["firmware"]["update"], json::parse(R"({"percent":0,"state":"idle"})"));
        EXPECT_EQ(now["firmware"]["installed"]["version"], "3.01");
        EXPECT_NE(tavrel->process().err().find("INFO  Dock FT12AB34: firmware update finished\n"), std::string::npos);
    }
};

}  // namespace

TEST_F(RealUpdate, InstallsFromTheConsole) { installs(true); }

TEST_F(RealUpdate, InstallsFromTheConsoleSlow) { installs(false); }

// A file whose records all lie below the boards' flash would write nothing: plovet
// refuses it before it opens the port, so the install fails and the dock stays in its
// console.
TEST_F(RealUpdate, FileThatWritesNothingFails) {
    start(true);
    const std::string path = (dir / "below.fw").string();
    writeFile(path, firmwareText(301, {{0x0101, 0x0000, patternBytes(0x4000, 3)}}));
    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", "FT12AB34"}, {"file", path}}), json::object());
    auto failed = waitUpdateState(*client, "failed", 30s);
    ASSERT_TRUE(failed) << tavrel->process().err();
    EXPECT_EQ((*failed)["firmware"]["update"]["error"], "ERROR: Invalid firmware file");
    EXPECT_EQ(dock->phase(), FlashableDock::Phase::Console);
    EXPECT_EQ(dock->bootloader().countOf(1, ";"), 0u);
    EXPECT_TRUE(
        tavrel->process().waitForErr("WARN  Dock FT12AB34: firmware update failed: ERROR: Invalid firmware file\n", 2s))
        << tavrel->process().err();
    EXPECT_EQ(tavrel->process().err().find("firmware update finished"), std::string::npos);
}

TEST_F(RealUpdate, FailedCrcThenLeavesTheBootloader) {
    start(true);
    dock->bootloader().wrongCrc(BootSim::kAlways);
    auto fw = makeFirmware(dir, "new.fw", 301, {0x0101});
    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", "FT12AB34"}, {"file", fw.path}}), json::object());
    std::vector<json> seen;
    auto failed = waitUpdateState(*client, "failed", 60s, &seen);
    ASSERT_TRUE(failed) << tavrel->process().err();
    EXPECT_EQ((*failed)["firmware"]["update"]["error"],
              "Failed to update the Quorvex hub. Please power cycle the hub and run plovet again.");
    // The firmware reported before the install is still shown.
    EXPECT_EQ((*failed)["firmware"]["installed"]["version"], "3.00");
    EXPECT_EQ(dock->phase(), FlashableDock::Phase::Bootloader);

    // Still in its bootloader: the port stays closed until the dock is told to leave.
    client->pump(1s);
    json inBootloader = dockOf(*client, "FT12AB34");
    EXPECT_EQ(inBootloader["bootloader"], true);
    EXPECT_EQ(inBootloader["serial"]["state"], "closed");
    const size_t consoleBefore = dock->console().commands().size();

    EXPECT_EQ(client->result("dock.exitBootloader", {{"dockId", "FT12AB34"}}), json::object());
    auto idle = waitUpdateState(*client, "idle", 60s, &seen);
    ASSERT_TRUE(idle) << tavrel->process().err();
    EXPECT_GE(dock->bootloader().countOf(1, "!REBOOT_NORMAL"), 5u);
    ASSERT_TRUE(dock->waitForPhase(FlashableDock::Phase::Console, 10s));
    EXPECT_TRUE(dock->console().waitForCommand("bd", 10s, consoleBefore));
    EXPECT_TRUE(waitNamed(*client, "FT12AB34"));
    expectOneDock(seen, *client);
    EXPECT_EQ(dockOf(*client, "FT12AB34")["bootloader"], false);
    const std::string& err = tavrel->process().err();
    EXPECT_NE(err.find("INFO  Dock FT12AB34: telling it to leave the bootloader\n"), std::string::npos);
    EXPECT_NE(err.find("INFO  Dock FT12AB34: leaving the bootloader done\n"), std::string::npos);
}
