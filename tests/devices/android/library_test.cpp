#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>

#include "devices/android/AndroidProbe.h"

namespace tavrel::devices {
namespace {

bool allBound(const AndroidProbe::Library& library) {
    return library.init && library.getSupportedDevicesList && library.openRawDeviceUncached && library.getStorage &&
           library.releaseDevice && library.getBatterylevel && library.getModelname && library.getManufacturername &&
           library.getSerialnumber && library.getDeviceversion && library.getFriendlyname;
}

TEST(MtpLibrary, FakeFoundByItsSonameAlongTheSearchPath) {
    AndroidProbe::Library library;
    EXPECT_TRUE(library.ok);
    EXPECT_EQ(library.mtp.path, "libmtp.so.9");
    EXPECT_TRUE(allBound(library));
}

TEST(MtpLibrary, NothingToLoadIsNotOk) {
    AndroidProbe::Library library({"libmtp-not-there.so.0"});
    EXPECT_FALSE(library.ok);
    EXPECT_EQ(library.mtp.handle, nullptr);
    EXPECT_EQ(library.init, nullptr);
}

// A library without the functions (libm has none of them) is loaded but not used.
TEST(MtpLibrary, LibraryWithoutTheFunctionsIsNotOk) {
    AndroidProbe::Library library({"libm.so.6"});
    EXPECT_NE(library.mtp.handle, nullptr);
    EXPECT_FALSE(library.ok);
}

TEST(MtpLibrary, RealLibmtpBindsAndInitialises) {
    const std::string real = REAL_LIBMTP;
    if (real.empty() || !std::filesystem::exists(real)) GTEST_SKIP() << "libmtp9 is not installed";
    // LIBMTP_Init builds tables that libmtp never frees; kept mapped, they stay
    // reachable for the leak checker after the record closes the library.
    void* pinned = dlopen(real.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(pinned, nullptr) << dlerror();
    AndroidProbe::Library library({real});
    EXPECT_TRUE(library.ok);
    EXPECT_EQ(library.mtp.path, real);
    EXPECT_TRUE(allBound(library));
}

}  // namespace
}  // namespace tavrel::devices
