#pragma once

// One simulated dock in a fixture USB tree, watched by the real tavrel binary, and
// a client that has seen the dock name itself and stream; the dock's command log
// starts empty from there.

#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavtest {

class StreamingDockE2E : public ::testing::Test {
protected:
    static constexpr const char* kDockId = "FTA1";

    // prepare runs on the simulator before tavrel starts.
    void start(const std::function<void(DockSim&)>& prepare = {}, bool verbose = false) {
        dock = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string(), 4);
        if (prepare) prepare(*dock);
        usb.addDock(1, "2", kDockId, "ttyUSB0");
        Tavrel::Options options;
        options.env = usb.env();
        options.verbose = verbose;
        if (configure) configure(options);
        tavrel = std::make_unique<Tavrel>(options);
        client = tavrel->client();
        ASSERT_TRUE(client);
        ASSERT_TRUE(waitStreaming()) << tavrel->process().err();
        client->takeNotifications();
        dock->clearLog();
    }

    // The dock announced with its model, its start-up questions answered and its stream on.
    bool waitStreaming(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool announced = false;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& n : client->takeNotifications()) {
                if (n["method"] != "dock.changed") continue;
                const auto& dockObject = n["params"]["dock"];
                if (dockObject["id"] == kDockId && !dockObject["model"].is_null()) announced = true;
            }
            if (announced && dock->streaming() && dock->countOf("host") > 0) return true;
            client->pump(100ms);
        }
        return false;
    }

    nlohmann::json listed() {
        const nlohmann::json list = client->result("docks.list");
        for (const auto& entry : list["docks"])
            if (entry["id"] == kDockId) return entry;
        return nullptr;
    }

    // Methods of the notifications queued so far, "dock.status" left out.
    std::vector<std::string> queuedMethods() {
        std::vector<std::string> names;
        for (const auto& n : client->takeNotifications())
            if (n["method"] != "dock.status") names.push_back(n["method"].get<std::string>());
        return names;
    }

    static std::chrono::milliseconds between(const std::vector<DockSim::Logged>& log, size_t a, size_t b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(log.at(b).at - log.at(a).at);
    }

    static std::vector<std::string> texts(const std::vector<DockSim::Logged>& log) {
        std::vector<std::string> out;
        for (const auto& entry : log) out.push_back(entry.text);
        return out;
    }

    // Adds to tavrel's options before it starts, when set.
    std::function<void(Tavrel::Options&)> configure;
    TempDir dir{"tvs"};
    UsbTree usb{dir.path()};
    std::unique_ptr<DockSim> dock;
    std::unique_ptr<Tavrel> tavrel;
    std::unique_ptr<RpcClient> client;
};

}  // namespace tavtest
