#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeMtp.h"
#include "SweepTargets.h"
#include "core/ExecutablePath.h"
#include "devices/android/MtpChild.h"
#include "devices/android/MtpSweep.h"
#include "support/Process.h"
#include "support/TempDir.h"

// What every probe child is held to by the runner that starts it: killed at its
// limit, reaped, given nothing of ours but its standard descriptors, and named
// after this program. The children here are this test program run with
// "--mtp-sweep" (see ../android/main.cpp), and their libmtp is the fake that
// LD_LIBRARY_PATH names (FakeMtp.h tells which bus plays what).
namespace tavrel::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Outcome = SweepRun::Outcome;

using tavtest::expectNoChildren;
using tavtest::onBus;
using tavtest::self;
using tavtest::sweepOf;

class ChildRunner : public tavtest::FakeMtpTest {};

// A child that hangs is killed at its limit and reaped, so the prober thread is never
// held longer. The reply alone does not end the sweep: a child that hangs afterwards
// (here in its library's unloading) is killed at the same limit.
TEST_F(ChildRunner, AHangingChildIsKilledAtTheLimit) {
    struct Case {
        const char* what;
        int bus;
    };
    const Case cases[] = {
        {"the library hangs", fakemtp::kHangs},
        {"it hangs after its reply", fakemtp::kHangsOnUnload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const SweepRun run = sweepOf(onBus(c.bus), 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.outcome, Outcome::Failed);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 5s);
        expectNoChildren();
    }
}

// Finds the process whose parent is `parent` and that runs with libmtp loaded.
pid_t sweepChildOf(pid_t parent) {
    return tavtest::childOf(
        parent,
        [](const auto& dir) { return tavtest::procText(dir / "maps").find("libmtp.so.9") != std::string::npos; }, 5s);
}

// A service that dies mid-sweep takes its child with it: the child is not left
// behind to run on under another parent. This test adopts what its own children
// leave behind, so it can see the sweep end.
TEST_F(ChildRunner, ChildEndsWithTheServiceThatStartedIt) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        runMtpSweepChild(self(), mtp::requestFor(onBus(fakemtp::kHangs)), 60s);
        _exit(0);
    }
    const pid_t sweep = sweepChildOf(service);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    ASSERT_GT(sweep, 0);

    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((ended = waitpid(sweep, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (ended == 0) {
        kill(sweep, SIGKILL);
        waitpid(sweep, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(ended, sweep) << "the sweep child outlived its service";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    expectNoChildren();
}

TEST_F(ChildRunner, ProgramThatCannotBeExecutedIsNotStarted) {
    tavtest::TempDir dir;
    EXPECT_EQ(runMtpSweepChild((dir / "gone").string(), "[]\n", 10s).outcome, Outcome::NotStarted);
    expectNoChildren();
}

TEST_F(ChildRunner, KeepsOnlyItsStandardDescriptors) {
    // A descriptor this program holds without close-on-exec must not reach the child.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const SweepRun run = sweepOf(onBus(fakemtp::kDescriptors));
    close(leaky);
    ASSERT_EQ(run.outcome, Outcome::Answered);
    // 0 to 2, and 3: the reply kept aside from standard output.
    EXPECT_EQ(json::parse(run.output)["1-1"]["name"], "0 1 2 3");
}

// Another child started while a sweep runs (the updater, say) must not hold the
// sweep's pipes: the sweep would then never see end of file, nor the child its
// end of input.
TEST_F(ChildRunner, PipesAreNotInheritedByOtherChildren) {
    auto pipesOf = [](const std::string& folder) {
        std::set<std::string> pipes;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (!ec && target.rfind("pipe:", 0) == 0 && std::stoi(entry.path().filename().string()) > 2)
                pipes.insert(target);
        }
        return pipes;
    };
    // Whatever the test runner handed down is not the sweep's.
    const std::set<std::string> before = pipesOf("/proc/self/fd");
    std::atomic<bool> done{false};
    std::thread sweep([&] {
        runMtpSweepChild(self(), mtp::requestFor(onBus(fakemtp::kHangs)), 2s);
        done = true;
    });
    std::set<std::string> ours;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (ours.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& pipe : pipesOf("/proc/self/fd"))
            if (before.count(pipe) == 0) ours.insert(pipe);
        std::this_thread::yield();
    }
    ASSERT_FALSE(ours.empty());

    tavtest::TempDir dir;
    const std::string listing = (dir / "fds").string();
    // The shell lists its own descriptors, which are whatever it inherited.
    const std::string command = "ls -l /proc/$$/fd > " + listing;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string inherited = tavtest::readFile(listing);
    for (const std::string& pipe : ours) EXPECT_EQ(inherited.find(pipe), std::string::npos) << inherited;
    sweep.join();
    EXPECT_TRUE(done);
    expectNoChildren();
}

// ps shows a child as what it is, this program in its child mode, not as the link
// it was started through; it still runs this very file.
TEST_F(ChildRunner, ChildIsNamedAfterThisProgram) {
    std::thread sweep([] { runMtpSweepChild(kThisProgram, mtp::requestFor(onBus(fakemtp::kHangs)), 60s); });
    const pid_t child = tavtest::childOf(
        getpid(),
        [](const auto& dir) { return tavtest::procText(dir / "maps").find("libmtp.so.9") != std::string::npos; }, 5s);
    std::string cmdline;
    std::filesystem::path runs;
    if (child > 0) {
        cmdline = tavtest::procText(std::filesystem::path("/proc") / std::to_string(child) / "cmdline");
        std::error_code ec;
        runs = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(child) / "exe", ec);
        kill(child, SIGKILL);
    }
    sweep.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(cmdline, std::string("child_tests") + '\0' + "--mtp-sweep" + '\0');
    EXPECT_EQ(runs, executablePath());
    expectNoChildren();
}

}  // namespace
}  // namespace tavrel::devices
