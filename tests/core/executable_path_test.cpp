/*
 * Checks that executablePath is the canonical path of this running test program, named core_tests,
 * and that executableDirectory and executableName are its parent folder and file name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ExecutablePath.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, IsThisProgramAndItsFolder) {
    const std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(fs::path(path).filename(), "core_tests");
    EXPECT_EQ(executableDirectory(), fs::path(path).parent_path().string());
    EXPECT_EQ(executableName(), "core_tests");
}

}  // namespace
}  // namespace tavrel
