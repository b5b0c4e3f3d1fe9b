/*
 * Covers two steps of starting the firmware updater: arguments, which turns a Request into the
 * exact argument list, and findTool, which picks the updater program. The fixture lays out a fake
 * program folder and two PATH folders under a temporary directory. Each search test adds files one
 * at a time to show which place wins. The last test uses the overload that takes its program path
 * and PATH from the running process.
 */
#include <gtest/gtest.h>

#include "firmware/FindTool.h"
#include "firmware/Request.h"
#include "core/ExecutablePath.h"
#include "support/TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace tavrel::firmware;
namespace fs = std::filesystem;

// From the rows, a Request lists the tool, the firmware file and the port, then three flags:
// leaving the bootloader, --bootloader and --force; an install always carries --no-status.
TEST(UpdaterArguments, InstallAndLeavingTheBootloader) {
    struct Case {
        Request request;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"/opt/plovet", "/tmp/a b.fw", "/dev/ttyUSB0", false, true, true},
         {"/opt/plovet", "--fw", "/tmp/a b.fw", "--port", "/dev/ttyUSB0", "--bootloader", "--no-status", "--force"}},
        {{"/opt/plovet", "x.fw", "/dev/ttyUSB0", false, false, true},
         {"/opt/plovet", "--fw", "x.fw", "--port", "/dev/ttyUSB0", "--no-status", "--force"}},
        {{"/opt/plovet", "x.fw", "/dev/ttyUSB0", false, true, false},
         {"/opt/plovet", "--fw", "x.fw", "--port", "/dev/ttyUSB0", "--bootloader", "--no-status"}},
        // Leaving the bootloader passes neither the file nor the flags.
        {{"/opt/plovet", "x.fw", "/dev/ttyUSB1", true, true, true},
         {"/opt/plovet", "--port", "/dev/ttyUSB1", "--exit-bootloader"}},
        // Text that a shell would act on is one plain argument.
        {{"/opt/plovet", "$(reboot); x.fw", "/dev/tty`id`", false, false, false},
         {"/opt/plovet", "--fw", "$(reboot); x.fw", "--port", "/dev/tty`id`", "--no-status"}},
    };
    // The tool path comes first, as argv[0], and every value is its own element, so spaces and
    // shell syntax pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(arguments(c.request), c.expected);
}

namespace {

// The content is the same for every file, so the mode alone decides whether a candidate counts as
// runnable.
void makeFile(const fs::path& path, mode_t mode) {
    tavtest::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

// A program at <root>/app/bin/tavrel, with the three places beside it and two PATH folders.
class FindToolTest : public ::testing::Test {
protected:
    tavtest::TempDir root{"fw"};
    fs::path exe = root / "app/bin/tavrel";
    fs::path beside = root / "app/bin/plovet";
    fs::path besideTools = root / "app/bin/tools/plovet";
    fs::path upTools = root / "app/tools/plovet";
    fs::path path1 = root / "p1/plovet";
    fs::path path2 = root / "p2/plovet";
    // Empty entries lie before, between and after the two folders, and the search still reaches p1
    // and then p2.
    std::string searchPath = ":" + (root / "p1").string() + "::" + (root / "p2").string() + ":";

    void SetUp() override { fs::create_directories(root / "app/bin"); }
    // Passing the program path and the search path in keeps the real process and environment out
    // of these tests.
    std::string find(const std::string& configured = "") { return findTool(configured, exe, searchPath.c_str()); }
};

}  // namespace

// Each new file outranks every one found so far, which gives the order: beside the program, its
// tools folder, the tools folder one level up, then PATH in order.
TEST_F(FindToolTest, SearchesBesideTheProgramThenPath) {
    EXPECT_EQ(find(), "");
    makeFile(path2, 0755);
    EXPECT_EQ(find(), path2.string());
    makeFile(path1, 0755);
    EXPECT_EQ(find(), path1.string());
    makeFile(upTools, 0755);
    EXPECT_EQ(find(), upTools.string());
    makeFile(besideTools, 0755);
    EXPECT_EQ(find(), besideTools.string());
    makeFile(beside, 0755);
    EXPECT_EQ(find(), beside.string());
}

// A file without execute bits and a directory at a candidate path are both passed over.
TEST_F(FindToolTest, SkipsWhatCannotBeRun) {
    makeFile(beside, 0644);
    fs::create_directories(besideTools);
    makeFile(path2, 0755);
    EXPECT_EQ(find(), path2.string());
    // Without a known program path, or without PATH, those steps find nothing.
    EXPECT_EQ(findTool("", {}, searchPath.c_str()), path2.string());
    EXPECT_EQ(findTool("", exe, nullptr), "");
    makeFile(upTools, 0755);
    // With PATH absent, the places around the program are still searched.
    EXPECT_EQ(findTool("", exe, nullptr), upTools.string());
}

// Once a path is configured nothing else is tried, even with runnable files beside the program and
// on PATH. A folder, a missing path or a non-runnable file gives an empty result.
TEST_F(FindToolTest, ConfiguredPathIsTheOnlyCandidate) {
    makeFile(beside, 0755);
    makeFile(path1, 0755);
    const fs::path mine = root / "mine/plovet-custom";
    makeFile(mine, 0755);
    EXPECT_EQ(find(mine.string()), mine.string());
    fs::create_directories(root / "folder");
    EXPECT_EQ(find((root / "folder").string()), "");
    EXPECT_EQ(find((root / "missing").string()), "");
    const fs::path notExecutable = root / "mine/plain";
    makeFile(notExecutable, 0644);
    EXPECT_EQ(find(notExecutable.string()), "");
    // A link to a runnable file is followed.
    fs::create_symlink(mine, root / "link");
    // The link's own path comes back, not its target.
    EXPECT_EQ(find((root / "link").string()), (root / "link").string());
}

// PATH is pointed at p1 only for the two calls and then restored; a configured directory yields
// nothing here too.
TEST_F(FindToolTest, PublicSearchLooksBesideThisProgramFirst) {
    makeFile(path1, 0755);
    const char* old = std::getenv("PATH");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PATH", (root / "p1").c_str(), 1);
    const std::string found = findTool("");
    const std::string configuredDir = findTool(root.str());
    if (saved) ::setenv("PATH", saved->c_str(), 1);
    // The build puts the updater beside the test program; PATH comes after it.
    const fs::path built = fs::weakly_canonical(PLOVET_BINARY);
    // Which result is right depends on where the build put the updater, so both sides are compared
    // after weakly_canonical resolves links and dots.
    if (built.parent_path() == tavrel::executablePath().parent_path()) {
        EXPECT_EQ(fs::weakly_canonical(found), built);
    } else {
        EXPECT_EQ(found, path1.string());
    }
    EXPECT_EQ(configuredDir, "");
}
