// Stopping the real tavrel while a device library never returns: the service waits
// for the device prober at most 2 s, then finishes its shutdown without it, and the
// child that is stuck in the library goes with it.
#include "support/Process.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

using namespace tavtest;

namespace {

// The child of `parent` started with "--ios-probe"; -1 when none shows up in time.
pid_t iosChildOf(pid_t parent) {
    return childOf(
        parent,
        [](const auto& dir) {
            return procText(dir / "cmdline").find(std::string("--ios-probe") + '\0') != std::string::npos;
        },
        10s);
}

}  // namespace

TEST(DevicesStopE2E, LibraryThatNeverReturnsDoesNotHoldUpTheShutdown) {
    TempDir dir{"tvs"};
    UsbTree usb{dir.path()};
    DockSim sim((usb.devRoot() / "ttyUSB0").string(), 4);
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    // The fake libimobiledevice never comes back from connecting to this one.
    usb.addDevice(1, "2.1.3", UsbTree::iosPhone("HANGS"));
    Tavrel::Options options;
    options.env = usb.env();
    options.env["LD_LIBRARY_PATH"] = std::string(TAVREL_FAKE_DEVICE_LIBS) + "/ios:" + TAVREL_FAKE_DEVICE_LIBS + "/mtp";
    options.deviceDetails = true;
    options.verbose = true;
    // What the service leaves behind comes to this test, which can then see it end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Tavrel tavrel(options);
    ASSERT_TRUE(tavrel.process().waitForErr("DEBUG Probing 1 device(s)\n")) << tavrel.process().err();
    const pid_t stuck = iosChildOf(tavrel.process().pid());
    ASSERT_GT(stuck, 0) << tavrel.process().err();

    const auto start = std::chrono::steady_clock::now();
    const auto status = tavrel.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << tavrel.process().err();
    EXPECT_EQ(*status, 0) << tavrel.process().err();
    EXPECT_GE(took, std::chrono::seconds(2));
    const std::string err = tavrel.process().err();
    const auto left = err.find("WARN  Device prober did not stop; leaving it behind\n");
    EXPECT_NE(left, std::string::npos) << err;
    EXPECT_NE(err.find("INFO  Stopped\n", left), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(tavrel.socketPath()));

    // The child stuck in the library died with the service.
    int childStatus = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((ended = waitpid(stuck, &childStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (ended == 0) {
        kill(stuck, SIGKILL);
        waitpid(stuck, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(ended, stuck) << "the iOS child outlived its service";
    EXPECT_TRUE(WIFSIGNALED(childStatus) && WTERMSIG(childStatus) == SIGKILL) << childStatus;
}
