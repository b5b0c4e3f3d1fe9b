// The docksim tool as a person runs it beside tavrel: the settings it prints, and with
// --flashable a firmware file that the real tavrel and plovet install into its first dock.
#include "support/DockWaits.h"
#include "support/Process.h"
#include "support/Tavrel.h"
#include "support/TempDir.h"
#include "support/bootsim/PlovetRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace tavtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

class DocksimTool : public ::testing::Test {
protected:
    TempDir dir{"tvk"};

    // Starts docksim on a tree in dir and returns it once it printed its settings, that
    // many lines (its note on standard error comes after them, but through another pipe).
    std::unique_ptr<Process> start(std::vector<std::string> args, size_t lines) {
        args.insert(args.end(), {"--root", dir.str()});
        auto tool = std::make_unique<Process>(DOCKSIM_BINARY, args);
        EXPECT_TRUE(tool->waitForErr("Ctrl-C to stop")) << tool->err();
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            const std::string out = tool->out();
            if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return tool;
    }

    // The NAME=VALUE lines printed, in order.
    static std::vector<std::pair<std::string, std::string>> settings(const Process& tool) {
        std::vector<std::pair<std::string, std::string>> lines;
        std::istringstream in(tool.out());
        for (std::string line; std::getline(in, line);) {
            auto equals = line.find('=');
            lines.emplace_back(line.substr(0, equals), equals == std::string::npos ? "" : line.substr(equals + 1));
        }
        return lines;
    }

    static void stop(Process& tool) {
        tool.signal(SIGTERM);
        EXPECT_EQ(tool.wait(10s), 0) << tool.err();
    }
};

std::string updateState(const json& dock) {
    const json& firmware = dock.at("firmware");
    if (!firmware.is_object() || !firmware.contains("update")) return "idle";
    return firmware.at("update").at("state").get<std::string>();
}

// The version the dock's console reports, as "docks.list" shows it.
json installedVersion(RpcClient& client, const std::string& id) {
    const json list = client.result("docks.list");
    for (const auto& dock : list["docks"])
        if (dock["id"] == id && dock["firmware"].is_object()) return dock["firmware"]["installed"]["version"];
    return nullptr;
}

}  // namespace

TEST_F(DocksimTool, PlainDocksPrintOnlyTheTwoSettings) {
    auto tool = start({"--docks", "2"}, 2);
    const auto lines = settings(*tool);
    ASSERT_EQ(lines.size(), 2u) << tool->out();
    EXPECT_EQ(lines[0].first, "TAVREL_DEV_ROOT");
    EXPECT_EQ(lines[1].first, "TAVREL_SYSFS_ROOT");
    EXPECT_FALSE(std::filesystem::exists(dir / "dock.fw"));
    stop(*tool);
}

TEST_F(DocksimTool, FlashableDockTakesThePrintedFirmware) {
    auto tool = start({"--flashable", "--docks", "2"}, 3);
    const auto lines = settings(*tool);
    ASSERT_EQ(lines.size(), 3u) << tool->out();
    EXPECT_EQ(lines[0].first, "TAVREL_DEV_ROOT");
    EXPECT_EQ(lines[1].first, "TAVREL_SYSFS_ROOT");
    ASSERT_EQ(lines[2].first, "FIRMWARE");
    const std::filesystem::path firmware = lines[2].second;
    EXPECT_TRUE(firmware.is_absolute()) << firmware;
    EXPECT_EQ(firmware.parent_path(), dir.path());
    ASSERT_TRUE(std::filesystem::is_regular_file(firmware)) << firmware;

    // The walk-through of the README: tavrel on the printed settings, plovet beside it.
    Tavrel::Options options;
    for (const auto& [name, value] : lines)
        if (name != "FIRMWARE") options.env[name] = value;
    options.env["PLOVET_TEST_TIME_SCALE"] = kFastScale;
    options.extraArgs = {"--plovet", PLOVET_BINARY};
    Tavrel tavrel(options);
    auto client = tavrel.client();
    ASSERT_TRUE(waitNamed(*client, "DS0001")) << tavrel.process().err();
    ASSERT_TRUE(waitNamed(*client, "DS0002")) << tavrel.process().err();
    // The file is one version newer than what the dock runs.
    EXPECT_EQ(installedVersion(*client, "DS0001"), "3.00");
    EXPECT_EQ(installedVersion(*client, "DS0002"), "2.4.1");
    client->takeNotifications();

    EXPECT_EQ(client->result("dock.installFirmware", {{"dockId", "DS0001"}, {"file", firmware.string()}}),
              json::object());
    std::vector<int> percents;
    std::optional<json> last;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        auto changed = client->waitNotification(
            "dock.changed", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!changed) break;
        const json dock = (*changed)["params"]["dock"];
        if (dock["id"] != "DS0001") continue;  // the other dock may still be settling
        const std::string state = updateState(dock);
        if (state == "installing") percents.push_back(dock["firmware"]["update"]["percent"]);
        if (state != "installing" && !percents.empty()) {
            last = dock;
            break;
        }
    }
    ASSERT_TRUE(last) << tavrel.process().err();
    EXPECT_EQ(updateState(*last), "idle") << last->dump() << "\n" << tavrel.process().err();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // The log comes through another pipe than the notifications.
    EXPECT_TRUE(tavrel.process().waitForErr("INFO  Dock DS0001: firmware update finished\n")) << tavrel.process().err();
    // Back in its console; the other dock never left.
    EXPECT_TRUE(waitNamed(*client, "DS0001")) << tavrel.process().err();
    EXPECT_EQ(installedVersion(*client, "DS0001"), "3.01");
    EXPECT_EQ(client->result("docks.list")["docks"].size(), 2u);
    tavrel.stop();
    stop(*tool);
}
