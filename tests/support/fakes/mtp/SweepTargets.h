#pragma once

// What the tests that start real sweep children share: a device on one of the fake
// libmtp's buses, one sweep of it through this test program, and the check that the
// fake is the libmtp those children find. Header only, so that the support
// libraries themselves stay free of the service's headers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/ExecutablePath.h"
#include "devices/android/MtpChild.h"
#include "devices/android/MtpSweep.h"

namespace tavtest {

inline std::string self() { return tavrel::executablePath(); }

inline tavrel::devices::ProbeTarget onBus(int bus, const std::string& key = "1-1") {
    tavrel::devices::ProbeTarget target;
    target.key = key;
    target.bus = bus;
    target.address = 7;
    target.vendorId = "18d1";
    target.productId = "4ee1";
    target.stillImageInterface = true;
    return target;
}

inline tavrel::devices::SweepRun sweepOf(const tavrel::devices::ProbeTarget& target,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return tavrel::devices::runMtpSweepChild(self(), tavrel::devices::mtp::requestFor(target), limit);
}

// No child of this test is left behind, reaped or not.
inline void expectNoChildren() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The children's libmtp is the fake that LD_LIBRARY_PATH names (FAKE_MTP_DIR).
class FakeMtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        ASSERT_TRUE(path && std::string(path).find(FAKE_MTP_DIR) != std::string::npos)
            << "LD_LIBRARY_PATH must name " << FAKE_MTP_DIR;
    }
};

}  // namespace tavtest
