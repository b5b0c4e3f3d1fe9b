#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "devices/SharedLibrary.h"
#include "devices/ios/IosProbe.h"
#include "support/CapturedLog.h"
#include "support/Process.h"
#include "support/fakes/ios/FakeIos.h"

// The iOS probe as the service runs it: each device asked in a child, this test
// program run with "--ios-probe" (see main.cpp), whose libraries are the fakes
// that LD_LIBRARY_PATH names.
namespace tavrel::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavtest::CapturedLog;

const char* const kPhoneSerial = "00008110000A1B2C3D4E5F60";

ProbeTarget apple(const std::string& serial, const std::string& key) {
    ProbeTarget t;
    t.key = key;
    t.vendorId = "05ac";
    t.productId = "12a8";
    t.serialNumber = serial;
    t.product = "iPhone";
    return t;
}

// No child of this test is left behind, reaped or not.
void expectNoChildren() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The fake libimobiledevice's counters in this process.
const FakeIosCounters* countersHere() {
    void* handle = dlopen("libimobiledevice-1.0.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto function = reinterpret_cast<FakeIosCountersFunction>(dlsym(handle, "fake_ios_counters"));
    dlclose(handle);  // the probe still holds it
    return function ? function() : nullptr;
}

// The library is loaded here only to know that iOS details can work: every
// device is connected to in the child, never in this process.
TEST(IosProbeChild, AsksEachDeviceInAChild) {
    IosProbe probe;
    ASSERT_TRUE(probe.available());
    const FakeIosCounters* here = countersHere();
    ASSERT_NE(here, nullptr);

    ProbeTarget other = apple(kPhoneSerial, "1-3");
    other.vendorId = "18d1";
    std::vector<ProbeTarget> targets{apple(kPhoneSerial, "1-1"), apple("LOCKED", "1-2"), other};
    probe.probe(targets);

    const DeviceDetails& phone = targets[0].details;
    EXPECT_EQ(phone.platform, "ios");
    EXPECT_EQ(phone.state, ProbeState::Ok);
    EXPECT_EQ(phone.name, "Anna's iPhone");
    ASSERT_TRUE(phone.battery);
    EXPECT_EQ(phone.battery->percent, 80);
    EXPECT_EQ(phone.battery->cycleCount, 412);  // from the diagnostics relay
    EXPECT_TRUE(phone.clockOffsetSeconds);
    EXPECT_EQ(targets[1].details.state, ProbeState::Locked);
    EXPECT_EQ(targets[1].details.detail, "the device must be unlocked first");
    EXPECT_EQ(targets[2].details, DeviceDetails{});
    for (const auto& target : targets) EXPECT_TRUE(target.probed);
    EXPECT_EQ(here->devicesMade, 0);
    EXPECT_EQ(here->clientsMade, 0);
    expectNoChildren();
}

// A library that crashes or never returns costs that device's answer: it shows as
// unavailable, one warning is logged, and the next device is asked as usual.
TEST(IosProbeChild, CrashOrHangCostsOnlyThatDevice) {
    struct Case {
        const char* serial;
        const char* detail;
        const char* warning;
    };
    const std::vector<Case> cases{
        // Under the address sanitizer the crash is an exit status, not a signal.
        {"CRASHES", "asking the device failed", "WARN  iOS probe of 1-1 failed ("},
        {"HANGS", "the device did not answer in time", "WARN  iOS probe of 1-1 took too long; stopping it\n"},
    };
    IosProbe::Options options;
    options.timings.childLimit = 3s;
    IosProbe probe(options);
    for (const Case& c : cases) {
        CapturedLog log;
        std::vector<ProbeTarget> targets{apple(c.serial, "1-1"), apple(kPhoneSerial, "1-2")};
        probe.probe(targets);

        DeviceDetails expected;
        expected.platform = "ios";
        expected.state = ProbeState::Unavailable;
        expected.detail = c.detail;
        EXPECT_EQ(targets[0].details, expected) << c.serial;
        EXPECT_TRUE(targets[0].probed);
        EXPECT_EQ(targets[1].details.state, ProbeState::Ok) << c.serial;
        EXPECT_EQ(log.count(c.warning), 1u) << log.str();
        EXPECT_EQ(log.count("WARN"), 1u) << log.str();
        expectNoChildren();
    }
}

// A phone whose child keeps crashing is warned about once, not on every pass; a
// new warning comes only when its outcome changes (an answer, another failure, or
// another phone at that port), and each phone is counted on its own.
TEST(IosProbeChild, RepeatedFailureIsWarnedOnceUntilItsOutcomeChanges) {
    IosProbe probe;
    CapturedLog log;
    const auto pass = [&](std::vector<ProbeTarget> targets) {
        probe.probe(targets);
        return log.take();
    };
    const std::string crashed = "WARN  iOS probe of 1-1 failed (";
    const std::string other = "WARN  iOS probe of 1-2 failed (";
    const std::string first = pass({apple("CRASHES", "1-1"), apple("CRASHES", "1-2")});
    EXPECT_NE(first.find(crashed), std::string::npos) << first;
    EXPECT_NE(first.find(other), std::string::npos) << first;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass({apple("CRASHES", "1-1"), apple("CRASHES", "1-2")}), "");

    // Answered once: the next failure is news again.
    EXPECT_EQ(pass({apple(kPhoneSerial, "1-1")}), "");
    EXPECT_NE(pass({apple("CRASHES", "1-1")}).find(crashed), std::string::npos);
    // Another phone plugged into that port fails the same way: that is news too.
    ProbeTarget replaced = apple("CRASHES", "1-1");
    replaced.product = "iPad";
    EXPECT_NE(pass({replaced}).find(crashed), std::string::npos);
    EXPECT_EQ(pass({replaced, apple("CRASHES", "1-2")}), "");
    expectNoChildren();
}

// ps shows the child as this program asking about a phone ("tavrel --ios-probe"),
// not as the link it was started through.
TEST(IosProbeChild, ChildIsNamedAfterThisProgram) {
    IosProbe probe;
    CapturedLog log;
    std::thread asking([&probe] {
        std::vector<ProbeTarget> targets{apple("HANGS", "1-1")};
        probe.probe(targets);
    });
    const std::string expected = std::string("devices_ios_tests") + '\0' + "--ios-probe" + '\0';
    std::string cmdline;
    const pid_t child = tavtest::childOf(
        getpid(),
        [&](const auto& dir) {
            cmdline = tavtest::procText(dir / "cmdline");
            return cmdline.find(std::string("--ios-probe") + '\0') != std::string::npos;
        },
        5s);
    if (child > 0) kill(child, SIGKILL);
    asking.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(cmdline, expected);
    expectNoChildren();
}

TEST(IosProbeChild, ProgramThatCannotRunTurnsIosDetailsOff) {
    IosProbe::Options options;
    options.program = "/nonexistent/tavrel";
    IosProbe probe(options);
    CapturedLog log;
    std::vector<ProbeTarget> targets{apple(kPhoneSerial, "1-1")};
    probe.probe(targets);
    probe.probe(targets);
    EXPECT_EQ(targets[0].details, DeviceDetails{});
    const std::string line = "WARN  iOS device details unavailable: the iOS probe couldn't be run\n";
    EXPECT_EQ(log.count(line), 1u) << log.str();
    expectNoChildren();
}

TEST(IosProbeChild, TimingsAndProgram) {
    EXPECT_EQ(IosProbe::Timings{}.childLimit, 10s);
    // Started through the kernel's link, which survives a replaced program file.
    EXPECT_EQ(IosProbe::Options{}.program, "/proc/self/exe");
}

// The child mode itself, as the service starts it.
tavtest::RunResult childOf(const std::string& request) {
    tavtest::Process::Options options;
    options.args = {"--ios-probe"};
    options.stdinPipe = true;
    tavtest::Process child(executablePath(), options);
    child.writeStdin(request);
    child.closeStdin();
    tavtest::RunResult result;
    result.status = child.wait().value_or(-1);
    child.drain();
    result.out = child.out();
    result.err = child.err();
    return result;
}

TEST(IosProbeChildMode, AnswersForEachAppleDeviceOfTheRequest) {
    const auto empty = childOf("[]");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "{}");

    ProbeTarget other = apple(kPhoneSerial, "1-3");
    other.vendorId = "18d1";
    const std::string request = "[" + json::parse(IosProbe::requestFor(apple(kPhoneSerial, "1-1")))[0].dump() + "," +
                                json::parse(IosProbe::requestFor(apple("UNTRUSTED", "1-2")))[0].dump() + "," +
                                json::parse(IosProbe::requestFor(other))[0].dump() + "]";
    const auto result = childOf(request);
    ASSERT_EQ(result.status, 0) << result.err;
    const json reply = json::parse(result.out);
    EXPECT_EQ(reply.size(), 2u) << result.out;
    EXPECT_EQ(reply["1-1"]["state"], "ok");
    EXPECT_EQ(reply["1-1"]["name"], "Anna's iPhone");
    EXPECT_EQ(reply["1-2"]["state"], "untrusted");
}

TEST(IosProbeChildMode, BadRequestIsStatusTwoWithoutReply) {
    std::string manyDevices = "[";
    for (int i = 0; i < 101; ++i) manyDevices += i ? ",{}" : "{}";
    manyDevices += "]";
    const std::vector<std::string> requests = {"{}",
                                               "",
                                               "[5]",
                                               R"([{"key": 1}])",
                                               R"([{"serialNumber": ["x"]}])",
                                               manyDevices,
                                               "[{}]" + std::string(65 * 1024, ' ')};
    for (const auto& request : requests) {
        const auto result = childOf(request);
        EXPECT_EQ(result.status, 2) << request.substr(0, 80);
        EXPECT_EQ(result.out, "") << request.substr(0, 80);
    }
}

TEST(IosProbeChildMode, RequestForOneDevice) {
    EXPECT_EQ(IosProbe::requestFor(apple(kPhoneSerial, "3-1.2")),
              R"([{"key":"3-1.2","serialNumber":"00008110000A1B2C3D4E5F60","vendorId":"05ac"}])"
              "\n");
}

}  // namespace
}  // namespace tavrel::devices
