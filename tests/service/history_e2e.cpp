// The real tavrel binary keeping its history while simulated docks stream: rows
// reach the file, the requests count them, and a killed service loses nothing
// it had written.
#include "store/SqliteRows.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace tavtest;
using storetest::readRows;
using nlohmann::json;

namespace {

constexpr int kPorts = 8;

// Each test gets its own temporary directory, a fake USB tree under it and a history file in a
// "hist" subdirectory. sims owns the dock simulators, which the flipPorts thread reads, so
// plugDocks must run before flipPorts starts.
class HistoryE2E : public ::testing::Test {
protected:
    TempDir dir{"tvy"};
    UsbTree usb{dir.path()};
    std::filesystem::path file = dir / "hist" / "history.sqlite";
    std::vector<std::unique_ptr<DockSim>> sims;

    // Creates two simulators, each on its own tty under the fake dev root, and registers each in
    // the USB tree under serial FTH0 or FTH1; the tests expect those serials as dock_id values.
    void plugDocks() {
        for (int i = 0; i < 2; ++i) {
            const std::string tty = "ttyUSB" + std::to_string(i);
            sims.push_back(std::make_unique<DockSim>((usb.devRoot() / tty).string(), kPorts));
            usb.addDock(1, std::to_string(2 + i), "FTH" + std::to_string(i), tty);
        }
    }

    // Waits for the startup line that names the fixture's file. If that line never appears, the
    // test is marked failed, but the process is still returned so later waits can report its
    // stderr.
    std::unique_ptr<Tavrel> startTavrel() {
        Tavrel::Options options;
        options.env = usb.env();
        options.history = true;
        options.extraArgs = {"--history", file.string()};
        auto tavrel = std::make_unique<Tavrel>(options);
        EXPECT_TRUE(tavrel->process().waitForErr("INFO  History in " + file.string())) << tavrel->process().err();
        return tavrel;
    }

    std::int64_t count(const std::string& table) const {
        const json rows = readRows(file, "SELECT count(*) FROM " + table);
        // A query that returns no rows counts as 0.
        return rows.empty() ? 0 : rows[0][0].get<std::int64_t>();
    }

    // Polls every 50 ms. It returns true once the table holds atLeast rows, or false when the
    // timeout (15 s by default) runs out.
    bool waitForRows(const std::string& table, std::int64_t atLeast, std::chrono::milliseconds timeout = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(table) >= atLeast) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Every port of every dock flips between charging and standby while running.
    std::thread flipPorts(std::atomic<bool>& running) {
        return std::thread([this, &running] {
            bool charging = false;
            while (running) {
                charging = !charging;
                for (auto& sim : sims)
                    for (int port = 1; port <= kPorts; ++port) {
                        DockSim::Port state;
                        // Even ports charge on a charging round and odd ports charge on the
                        // others, so every port on every dock changes state each round; for
                        // example, port 2 goes C, B, C.
                        state.state = charging == (port % 2 == 0) ? "C" : "B";
                        // The current follows the round, not the port, so a port reported in
                        // standby also carries 1500 mA on a charging round.
                        state.milliamps = charging ? "1500" : "0";
                        sim->setPort(port, state);
                    }
                std::this_thread::sleep_for(300ms);
            }
        });
    }
};

}  // namespace

TEST_F(HistoryE2E, RowsAppearAndStatsCountThem) {
    plugDocks();
    // One attach event is queued on the first dock before the service starts. It comes back later
    // as ["FTH0","attach",3,5121].
    sims[0]->addEvent({5121, "attach", 3});
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    // 2 docks times 8 ports gives 16 rows, meaning every port has been sampled at least once.
    ASSERT_TRUE(waitForRows("port_samples", 2 * kPorts)) << tavrel->process().err();
    ASSERT_TRUE(waitForRows("events", 1));
    ASSERT_TRUE(waitForRows("board_samples", 2));
    EXPECT_EQ(readRows(file, "SELECT dock_id, model FROM docks ORDER BY dock_id"),
              json::parse(R"([["FTH0","CK10"],["FTH1","CK10"]])"));
    EXPECT_EQ(readRows(file, "SELECT dock_id, type, port, since_boot FROM events"),
              json::parse(R"([["FTH0","attach",3,5121]])"));

    // Nothing changes on the docks, so nothing more is sampled within the minute.
    const json stats = client->result("history.stats");
    EXPECT_EQ(stats["open"], true);
    EXPECT_EQ(stats["path"], file.string());
    EXPECT_EQ(stats["port_samples"]["rows"], count("port_samples")) << stats.dump();
    // Nothing has been acknowledged yet, so every row written so far still counts as pending.
    EXPECT_EQ(stats["port_samples"]["pending"], count("port_samples"));
    EXPECT_EQ(stats["board_samples"]["rows"], 2);
    EXPECT_EQ(stats["events"]["rows"], 1);

    const json samples = client->result("dock.samples", {{"dockId", "FTH1"}, {"port", 2}});
    ASSERT_EQ(samples["samples"].size(), 1u) << samples.dump();
    EXPECT_EQ(samples["samples"][0]["state"], "standby");
    const json history = client->result("dock.history", {{"dockId", "FTH0"}});
    EXPECT_EQ(history["environment"]["intervalSeconds"], 300);
    EXPECT_EQ(history["environment"]["samples"].size(), 1u);
    EXPECT_EQ(client->result("dock.events", {{"dockId", "FTH0"}})["events"][0]["type"], "attach");

    const json pending = client->result("history.pending", {{"limit", 5000}});
    // Acknowledging the cursor returned by a pending read of up to 5000 rows drops the event
    // pending count to 0.
    EXPECT_EQ(client->result("history.acknowledge", {{"cursor", pending["cursor"]}}), json::object());
    EXPECT_EQ(client->result("history.stats")["events"]["pending"], 0);
}

TEST_F(HistoryE2E, AKilledServiceKeepsEveryRowItWrote) {
    plugDocks();
    std::atomic<bool> running{true};
    std::thread flipper = flipPorts(running);
    auto tavrel = startTavrel();
    // 6 * 8 = 48 rows, which is several flip rounds sampled before the kill.
    ASSERT_TRUE(waitForRows("port_samples", 6 * kPorts)) << tavrel->process().err();

    // What the file holds while the service is still writing, then the kill.
    const char* everything = "SELECT id, dock_id, at, port, state, current_ma FROM port_samples ORDER BY id";
    const json before = readRows(file, everything);
    const json boardBefore = readRows(file, "SELECT id, dock_id, at FROM board_samples ORDER BY id");
    // SIGKILL gives the service no chance to finish anything, and the expected exit status is 128
    // + 9 = 137.
    tavrel->process().signal(SIGKILL);
    EXPECT_EQ(tavrel->process().wait(10s), 128 + SIGKILL);
    tavrel.reset();
    const std::int64_t lastId = before.back()[0].get<std::int64_t>();

    auto again = startTavrel();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    json after;
    while (std::chrono::steady_clock::now() < deadline) {
        after = readRows(file, everything);
        // Stops once the newest id passes lastId + 16, more than one full sample of both docks
        // after the restart. On timeout, after keeps the last read and the asserts below fail.
        if (!after.empty() && after.back()[0].get<std::int64_t>() > lastId + 2 * kPorts) break;
        std::this_thread::sleep_for(100ms);
    }
    // The flipper keeps running across both the kill and the restart, so the ports never stop
    // producing new samples.
    running = false;
    flipper.join();

    // SQLite's integrity check returns a single "ok" row for a sound file.
    EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
    // Every row read before the kill is there unchanged, and new ids go on above them.
    ASSERT_GT(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i]) << i;
    ASSERT_GT(after.back()[0].get<std::int64_t>(), lastId + 2 * kPorts);
    const json boardAfter = readRows(file, "SELECT id, dock_id, at FROM board_samples ORDER BY id");
    // at() throws if a pre-kill board row is missing, which fails the test instead of reading past
    // the end.
    for (std::size_t i = 0; i < boardBefore.size(); ++i) EXPECT_EQ(boardAfter.at(i), boardBefore[i]);
    // A restart samples every board at once, under new ids.
    EXPECT_GT(boardAfter.size(), boardBefore.size());
    EXPECT_GT(boardAfter.back()[0].get<std::int64_t>(), boardBefore.back()[0].get<std::int64_t>());
}
