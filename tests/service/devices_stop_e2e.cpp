// Stopping the real tavrel while a device library never returns: the service waits
// for the device prober at most 2 s, then finishes its shutdown without it.
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavtest;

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
    Tavrel tavrel(options);
    ASSERT_TRUE(tavrel.process().waitForErr("DEBUG Probing 1 device(s)\n")) << tavrel.process().err();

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
}
