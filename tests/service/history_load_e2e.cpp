// The real tavrel with a history that keeps it busy: long history work does
// not hold other clients up, a second service keeps its hands off the file, and
// a stop writes what was still queued.
#include "store/SqliteRows.h"
#include "store/Store.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace tavtest;
using storetest::execSql;
using storetest::readRows;
using nlohmann::json;

namespace {

class HistoryLoadE2E : public ::testing::Test {
protected:
    TempDir dir{"tvl"};
    std::filesystem::path file = dir / "hist" / "history.sqlite";

    std::unique_ptr<Tavrel> startTavrel(std::vector<std::string> extra = {},
                                        std::map<std::string, std::optional<std::string>> env = {}) {
        Tavrel::Options options;
        options.env = std::move(env);
        options.history = true;
        options.extraArgs = {"--history", file.string()};
        options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
        return std::make_unique<Tavrel>(options);
    }

    // A history of pending port samples, written as the service would find it.
    void plantHistory(int rows) {
        {
            tavrel::store::Options options;
            options.path = file;
            tavrel::store::Store created(options);
            std::string error;
            ASSERT_TRUE(created.open(error)) << error;
        }
        execSql(file, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                          std::to_string(rows) +
                          ") INSERT INTO port_samples (dock_id, at, port, state) SELECT 'FT' || (i % 10), " +
                          std::to_string(std::time(nullptr)) + ", i % 16, 'charging' FROM n");
    }
};

}  // namespace

TEST_F(HistoryLoadE2E, ALongAcknowledgementDoesNotHoldOtherClients) {
    plantHistory(400000);
    auto tavrel = startTavrel({"--history-days", "0"});
    ASSERT_TRUE(tavrel->process().waitForErr("History in ")) << tavrel->process().err();
    auto uploader = tavrel->client();
    auto other = tavrel->client();

    uploader->sendLine(R"({"jsonrpc":"2.0","id":1,"method":"history.acknowledge","params":{"cursor":)"
                       R"({"portSamples":1000000000}}})");
    // Let the acknowledgement reach the service first.
    std::this_thread::sleep_for(200ms);
    const auto list = other->call("docks.list", json::object(), 120s);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["result"], json::parse(R"({"docks":[]})"));
    // Answered while the marking still runs: its answer has not come yet.
    EXPECT_FALSE(uploader->readLine(0ms)) << "the acknowledgement was answered before the other client";

    const auto done = uploader->readMessage(120s);
    ASSERT_TRUE(done) << tavrel->process().err();
    EXPECT_EQ(*done, json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(uploader->result("history.stats")["port_samples"]["pending"], 0);
}

TEST_F(HistoryLoadE2E, ASecondServiceLeavesTheFileAlone) {
    auto first = startTavrel();
    ASSERT_TRUE(first->process().waitForErr("INFO  History in " + file.string())) << first->process().err();
    auto second = startTavrel();
    EXPECT_TRUE(second->process().waitForErr("WARN  History unavailable, carrying on without it: " + file.string() +
                                             " is in use by another tavrel\n"))
        << second->process().err();
    EXPECT_EQ(second->client()->result("history.stats")["open"], false);
    EXPECT_EQ(first->client()->result("history.stats")["open"], true);
    EXPECT_EQ(second->stop(), 0);
    // The first still owns the file after the second has gone.
    EXPECT_EQ(first->client()->result("history.stats")["open"], true);
    EXPECT_EQ(first->stop(), 0);
}

TEST_F(HistoryLoadE2E, AStopWritesWhatWasQueued) {
    UsbTree usb(dir.path());
    constexpr int kPorts = 16;
    std::vector<std::unique_ptr<DockSim>> sims;
    for (int i = 0; i < 4; ++i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        sims.push_back(std::make_unique<DockSim>((usb.devRoot() / tty).string(), kPorts));
        usb.addDock(1, std::to_string(2 + i), "FTQ" + std::to_string(i), tty);
    }
    auto tavrel = startTavrel({}, usb.env());
    auto client = tavrel->client();
    // Stopped right after the first status of every dock went out: its rows were queued then.
    std::set<std::string> seen;
    while (seen.size() < sims.size()) {
        const auto status = client->waitNotification("dock.status", 15s);
        ASSERT_TRUE(status) << tavrel->process().err();
        seen.insert((*status)["params"]["dockId"].get<std::string>());
    }
    EXPECT_EQ(tavrel->stop(), 0);
    for (const auto& dock : seen)
        EXPECT_EQ(readRows(file, "SELECT count(DISTINCT port) FROM port_samples WHERE dock_id = '" + dock + "'"),
                  (json{{kPorts}}))
            << dock;
}
