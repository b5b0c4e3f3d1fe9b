// A dock whose stream goes silent reads "responding": false in its dock object until
// its records come back, and the change is announced.
#include "dock/DockManager.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/docksim/DockSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ManagerSilence, ASilentDockReadsNotRespondingUntilRecordsCome) {
    tavtest::CapturedLog logText;
    tavtest::TempDir dir{"ms"};
    const std::string tty = (dir.path() / "ttyUSB0").string();
    tavtest::DockSim dock(tty, 2);

    asio::io_context io;
    std::vector<bool> announced;  // "responding" of every "dock.changed"
    tavrel::DockManager::Setup setup;
    setup.notify = [&](const std::string& method, const json& params) {
        if (method == "dock.changed") announced.push_back(params["dock"]["responding"].get<bool>());
    };
    setup.sessionTimings.watchdog = 200ms;
    setup.sessionTimings.silentStream = 300ms;
    tavrel::DockManager manager(io, setup);

    tavrel::usb::Dock scanned;
    scanned.id = "A";
    scanned.bus = 3;
    scanned.path = "1";
    tavrel::usb::ControlPort control;
    control.tty = tty;
    control.device.bus = 3;
    control.device.path = "1.4";
    control.device.vendorId = "0403";
    scanned.control = control;
    manager.update({scanned});

    // Polls the loop in 5 ms slices and sleeps 1 ms when no handler ran, so waiting does not spin.
    // The restart lets each run_for proceed after an earlier one ran out of work and left the
    // context stopped.
    auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();
            if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // Reads the first listed dock only, which holds because dock A is the only one scanned.
    auto responding = [&] { return manager.list()["docks"][0]["responding"].get<bool>(); };
    // Waiting for a named, streaming session means records were flowing before the mute, so a
    // later false comes from the silence.
    auto named = [&] {
        const auto* entry = manager.find("A");
        return entry && entry->session() && entry->session()->state().named() &&
               tavrel::DockSession::ForTests{*entry->session()}.streaming();
    };

    ASSERT_TRUE(runUntil(named, 5s));
    EXPECT_TRUE(responding());
    // The dock stays connected but sends no records; after the silentStream span "responding"
    // should turn false.
    dock.setRecordsMuted(true);
    ASSERT_TRUE(runUntil([&] { return !responding(); }, 8s));
    // The announcement is checked apart from the list, since the list may change before the
    // "dock.changed" arrives.
    ASSERT_TRUE(runUntil([&] { return !announced.empty() && !announced.back(); }, 2s));
    dock.setRecordsMuted(false);
    ASSERT_TRUE(runUntil(responding, 8s));
    // The back() call is safe here because the earlier wait left at least one entry.
    ASSERT_TRUE(runUntil([&] { return announced.back(); }, 2s));
    EXPECT_NE(logText.str().find("WARN  Dock A: stream went silent; restarting the stream"), std::string::npos);

    // Stops the manager while the loop and simulated dock still exist.
    manager.stop();
}

}  // namespace
