#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeMtp.h"
#include "devices/android/AndroidProbe.h"
#include "devices/android/MtpChild.h"
#include "devices/android/MtpSweep.h"
#include "support/Process.h"
#include "support/TempDir.h"

// The children here are this test program run with "--mtp-sweep", and their libmtp
// is the fake that LD_LIBRARY_PATH names (FakeMtp.h tells which bus plays what).
namespace tavrel::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Outcome = SweepRun::Outcome;

std::string self() { return executablePath(); }

ProbeTarget onBus(int bus, const std::string& key = "1-1") {
    ProbeTarget target;
    target.key = key;
    target.bus = bus;
    target.address = 7;
    target.vendorId = "18d1";
    target.productId = "4ee1";
    target.stillImageInterface = true;
    return target;
}

SweepRun sweepOf(const ProbeTarget& target, std::chrono::milliseconds limit = 10s) {
    return runMtpSweepChild(self(), mtp::requestFor(target), limit);
}

// No child of this test is left behind, reaped or not.
void expectNoChildren() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class SweepChild : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        ASSERT_TRUE(path && std::string(path).find(FAKE_MTP_DIR) != std::string::npos)
            << "LD_LIBRARY_PATH must name " << FAKE_MTP_DIR;
    }
};

TEST_F(SweepChild, PhoneAnswersInFull) {
    const SweepRun run = sweepOf(onBus(fakemtp::kPhone, "3-1.2"));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    DeviceDetails expected;
    expected.platform = "android";
    expected.state = ProbeState::Ok;
    expected.name = fakemtp::kPhoneName;
    expected.model = fakemtp::kPixelProductName;
    expected.serialNumber = std::string(fakemtp::kPhoneSerialPrefix) + "7";
    expected.osName = "Android";
    expected.build = fakemtp::kPhoneVersion;
    expected.storage = Storage{fakemtp::kPhoneCapacity, fakemtp::kPhoneAvailable};
    expected.battery = Battery{};
    expected.battery->percent = fakemtp::kPhoneBatteryPercent;
    const json reply = {{"3-1.2", expected}};
    EXPECT_EQ(run.output, reply.dump());
    expectNoChildren();
}

TEST_F(SweepChild, WhatEachPhoneGives) {
    struct Case {
        const char* what;
        ProbeTarget target;
        ProbeState state;
        const char* detail;
        const char* name;
        const char* model;
        std::optional<Storage> storage;
    };
    ProbeTarget unlisted = onBus(fakemtp::kPhone);
    unlisted.vendorId = "";
    unlisted.productId = "zz";
    ProbeTarget upperCase = onBus(fakemtp::kPhone);
    upperCase.vendorId = "18D1";
    upperCase.productId = "0x4EE1";
    const std::vector<Case> cases = {
        {"unknown to libmtp: opened with an empty record", unlisted, ProbeState::Ok, "", fakemtp::kPhoneName, "",
         Storage{fakemtp::kPhoneCapacity, fakemtp::kPhoneAvailable}},
        {"ids in capitals still match", upperCase, ProbeState::Ok, "", fakemtp::kPhoneName, fakemtp::kPixelProductName,
         Storage{fakemtp::kPhoneCapacity, fakemtp::kPhoneAvailable}},
        {"refuses MTP", onBus(fakemtp::kRefuses), ProbeState::Untrusted,
         "the phone refused an MTP session; file transfer may be switched off", "", "", std::nullopt},
        {"answers nothing", onBus(fakemtp::kSilent), ProbeState::Unavailable, "", "", "", std::nullopt},
        {"answers only its storage", onBus(fakemtp::kStorageOnly), ProbeState::Unavailable, "", "", "",
         Storage{fakemtp::kStorageOnlyCapacity, fakemtp::kStorageOnlyAvailable}},
    };
    for (const Case& c : cases) {
        const SweepRun run = sweepOf(c.target);
        ASSERT_EQ(run.outcome, Outcome::Answered) << c.what;
        const json reply = json::parse(run.output);
        ASSERT_TRUE(reply.contains("1-1")) << c.what << ": " << run.output;
        DeviceDetails details;
        from_json(reply["1-1"], details);
        EXPECT_EQ(details.platform, "android") << c.what;
        EXPECT_EQ(details.state, c.state) << c.what;
        EXPECT_EQ(details.detail, c.detail) << c.what;
        EXPECT_EQ(details.name, c.name) << c.what;
        EXPECT_EQ(details.model, c.model) << c.what;
        EXPECT_EQ(details.storage, c.storage) << c.what;
        if (c.state != ProbeState::Ok) {
            EXPECT_FALSE(details.battery) << c.what;
        }
    }
}

TEST_F(SweepChild, ChatterOnStandardOutputStaysOutOfTheReply) {
    const SweepRun run = sweepOf(onBus(fakemtp::kChatty));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    EXPECT_EQ(run.output.find("chatter"), std::string::npos) << run.output;
    EXPECT_EQ(json::parse(run.output)["1-1"]["name"], fakemtp::kPhoneName);
}

TEST_F(SweepChild, NameThatIsNotUtf8StillGivesAReply) {
    const SweepRun run = sweepOf(onBus(fakemtp::kOddName));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    EXPECT_EQ(json::parse(run.output)["1-1"]["name"], "Ana\xEF\xBF\xBD\xEF\xBF\xBD phone");
}

TEST_F(SweepChild, HangingLibraryIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    const SweepRun run = sweepOf(onBus(fakemtp::kHangs), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.outcome, Outcome::Failed);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    expectNoChildren();
}

// The reply alone does not end the sweep: a child that hangs afterwards (here in
// its library's unloading) is killed at the same limit and reaped, so the prober
// thread is never held longer.
TEST_F(SweepChild, ChildThatHangsAfterItsReplyIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    const SweepRun run = sweepOf(onBus(fakemtp::kHangsOnUnload), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.outcome, Outcome::Failed);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    expectNoChildren();
}

// Texts of megabytes are cut to 256 bytes at a character boundary, and a battery
// level above its maximum gives no battery.
TEST_F(SweepChild, HostileTextsAndNumbersAreCutAndBounded) {
    const SweepRun run = sweepOf(onBus(fakemtp::kHostile));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    EXPECT_LT(run.output.size(), 4096u);
    DeviceDetails details;
    from_json(json::parse(run.output)["1-1"], details);
    std::string name = "A";
    for (int i = 0; i < 127; ++i) name += "\xC3\xA9";
    std::string serial;
    for (int i = 0; i < 85; ++i) serial += "\xE2\x82\xAC";
    EXPECT_EQ(details.state, ProbeState::Ok);
    EXPECT_EQ(details.name, name);
    EXPECT_EQ(details.model, std::string(256, '\x01'));
    EXPECT_EQ(details.serialNumber, serial);
    EXPECT_EQ(details.build, fakemtp::kPhoneVersion);
    EXPECT_FALSE(details.battery);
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
TEST_F(SweepChild, ChildEndsWithTheServiceThatStartedIt) {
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

TEST_F(SweepChild, CrashingLibraryFails) {
    EXPECT_EQ(sweepOf(onBus(fakemtp::kCrashes)).outcome, Outcome::Failed);
    expectNoChildren();
}

TEST_F(SweepChild, BadRequestsFailWithoutTurningTheSweepOff) {
    for (const char* request : {"{}", "", "[5]", R"([{"bus": "one"}])"}) {
        const SweepRun run = runMtpSweepChild(self(), request, 10s);
        EXPECT_EQ(run.outcome, Outcome::Failed) << request;
        EXPECT_EQ(run.output, "") << request;
    }
    expectNoChildren();
}

TEST_F(SweepChild, ProgramThatCannotBeExecutedIsNotStarted) {
    tavtest::TempDir dir;
    EXPECT_EQ(runMtpSweepChild((dir / "gone").string(), "[]\n", 10s).outcome, Outcome::NotStarted);
    expectNoChildren();
}

TEST_F(SweepChild, KeepsOnlyItsStandardDescriptors) {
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
TEST_F(SweepChild, PipesAreNotInheritedByOtherChildren) {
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

// The probe with real children: the answer lands in the target, a crash puts the
// device off.
TEST_F(SweepChild, ProbeRunsTheSweepAsAChild) {
    AndroidProbe probe;
    ASSERT_TRUE(probe.available());
    std::vector<ProbeTarget> targets{onBus(fakemtp::kPhone, "1-1"), onBus(fakemtp::kCrashes, "1-2"),
                                     onBus(fakemtp::kRefuses, "1-3")};
    probe.probe(targets);
    EXPECT_EQ(targets[0].details.state, ProbeState::Ok);
    EXPECT_EQ(targets[0].details.name, fakemtp::kPhoneName);
    EXPECT_TRUE(targets[0].probed);
    EXPECT_EQ(targets[1].details, DeviceDetails{});
    EXPECT_FALSE(targets[1].probed);
    EXPECT_EQ(targets[2].details.state, ProbeState::Untrusted);
    EXPECT_TRUE(targets[2].probed);
    expectNoChildren();
}

// Once an upgrade has replaced the program file, the path of the running program
// names nothing that can be run; the probe starts its children through the
// kernel's link to the running file instead.
TEST_F(SweepChild, ProbeStartsTheChildThroughTheRunningFile) {
    AndroidProbe::Options options;
    options.ownPath = [] { return std::string("/usr/sbin/tavrel (deleted)"); };
    std::vector<std::string> programs;
    options.runChild = [&programs](const std::string& program, const std::string& request,
                                   std::chrono::milliseconds limit) {
        programs.push_back(program);
        return runMtpSweepChild(program, request, limit);
    };
    AndroidProbe probe(std::move(options));
    std::vector<ProbeTarget> targets{onBus(fakemtp::kPhone)};
    probe.probe(targets);
    EXPECT_EQ(programs, std::vector<std::string>{"/proc/self/exe"});
    EXPECT_EQ(targets[0].details.state, ProbeState::Ok);
    EXPECT_EQ(targets[0].details.name, fakemtp::kPhoneName);
    expectNoChildren();
}

TEST_F(SweepChild, ProbeSweepLimitComesFromItsTimings) {
    AndroidProbe::Options options;
    options.timings.sweepLimit = 200ms;
    AndroidProbe probe(std::move(options));
    std::vector<ProbeTarget> targets{onBus(fakemtp::kHangs)};
    const auto start = std::chrono::steady_clock::now();
    probe.probe(targets);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(targets[0].probed);
    expectNoChildren();
}

TEST(SweepTimings, DefaultLimitIsTenSeconds) {
    EXPECT_EQ(AndroidProbe::Timings{}.sweepLimit, 10s);
    EXPECT_EQ(AndroidProbe::kRetryAfter, 120s);
}

}  // namespace
}  // namespace tavrel::devices
