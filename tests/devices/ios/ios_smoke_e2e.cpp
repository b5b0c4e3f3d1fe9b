#include <dlfcn.h>
#include <gtest/gtest.h>

#include "devices/ios/IosProbe.h"

namespace tavrel::devices {
namespace {

// Debian's own libimobiledevice and libplist: every required function binds, and a
// device that is not there is reported without a connection, by the service's own
// "--ios-probe" child (this test program would not answer as one).
TEST(IosProbeInstalledLibraries, BindsAndAnswersForAnAbsentDevice) {
    void* installed = dlopen("libimobiledevice-1.0.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (!installed) GTEST_SKIP() << "libimobiledevice-1.0.so.6 is not installed";
    dlclose(installed);

    testing::internal::CaptureStderr();
    IosProbe::Options options;
    options.program = TAVREL_BINARY;
    IosProbe probe(options);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO  iOS device details available through libimobiledevice-1.0.so.6\n"), std::string::npos)
        << log;
    ASSERT_TRUE(probe.available());

    ProbeTarget target;
    target.key = "1-1";
    target.vendorId = "05ac";
    target.productId = "12a8";
    target.serialNumber = "0000TAVRELNOTCONNECTED00";
    std::vector<ProbeTarget> targets{target};
    probe.probe(targets);
    EXPECT_EQ(targets[0].details.platform, "ios");
    EXPECT_EQ(targets[0].details.state, ProbeState::Unavailable);
    EXPECT_EQ(targets[0].details.detail, "no connection to the device; is usbmuxd running?");
}

}  // namespace
}  // namespace tavrel::devices
