/*
 * Runs this test program as the MTP sweep child, against a fake libmtp that plays a different
 * device on each bus, and checks what the parent gets back. sweepOf runs the child for one target
 * and returns a SweepRun. Its outcome tells whether the child answered, and its output holds the
 * raw reply: a compact JSON object keyed by target key, with each value a DeviceDetails. The later
 * tests go through AndroidProbe, which starts the same child and writes the answer into each
 * target. When a child crashes or runs past its limit, the probe leaves that target unprobed.
 */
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
#include "SweepTargets.h"
#include "core/ExecutablePath.h"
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

using tavtest::expectNoChildren;
using tavtest::onBus;
using tavtest::self;
using tavtest::sweepOf;

class SweepChild : public tavtest::FakeMtpTest {};

// The expected value is built in full and dumped, so the reply must match byte for byte: the same
// keys, in the same order, in compact form.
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
    // Only percent is set, so every other battery key must come out null. A reply that reports any
    // other battery field fails the comparison below.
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
    // The vendor id is empty and the product id is not hexadecimal, so no entry in libmtp's device
    // list can match. The child must still open the device, using an empty record, which is why
    // the model stays blank in the first case.
    ProbeTarget unlisted = onBus(fakemtp::kPhone);
    unlisted.vendorId = "";
    unlisted.productId = "zz";
    // Upper-case hex, with a 0x prefix on the product id, must match the same record as lower-case
    // ids. That is why this case still gets the product name as its model.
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
    // Each case reads the reply under "1-1", the key onBus is expected to give when none is
    // passed.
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
        // Only non-Ok states are held to having no battery. For an Ok device the fake may report a
        // level, and that is left unchecked here.
        if (c.state != ProbeState::Ok) {
            EXPECT_FALSE(details.battery) << c.what;
        }
    }
}

TEST_F(SweepChild, ChatterOnStandardOutputStaysOutOfTheReply) {
    const SweepRun run = sweepOf(onBus(fakemtp::kChatty));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    // The fake library prints on standard output. The reply travels on a descriptor of its own, so
    // none of that text may reach run.output, and the output must still parse.
    EXPECT_EQ(run.output.find("chatter"), std::string::npos) << run.output;
    EXPECT_EQ(json::parse(run.output)["1-1"]["name"], fakemtp::kPhoneName);
}

TEST_F(SweepChild, NameThatIsNotUtf8StillGivesAReply) {
    const SweepRun run = sweepOf(onBus(fakemtp::kOddName));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    // The two bytes in the fake's name that are not valid UTF-8 are each replaced by a three-byte
    // sequence. The reply is still produced, rather than the JSON dump throwing.
    EXPECT_EQ(json::parse(run.output)["1-1"]["name"], "Ana\xEF\xBF\xBD\xEF\xBF\xBD phone");
}

// Texts of megabytes are cut to 256 bytes at a character boundary, and a battery
// level above its maximum gives no battery.
TEST_F(SweepChild, HostileTextsAndNumbersAreCutAndBounded) {
    // The fake returns texts megabytes long, so the whole reply staying under 4096 bytes shows
    // that every text was cut.
    const SweepRun run = sweepOf(onBus(fakemtp::kHostile));
    ASSERT_EQ(run.outcome, Outcome::Answered);
    EXPECT_LT(run.output.size(), 4096u);
    DeviceDetails details;
    from_json(json::parse(run.output)["1-1"], details);
    // Worked example of the 256-byte cut. "A" plus 127 two-byte characters is 1 + 254 = 255 bytes,
    // and one more character would reach 257, so the cut stops at 255.
    std::string name = "A";
    for (int i = 0; i < 127; ++i) name += "\xC3\xA9";
    // Each of these characters is three bytes long: 85 of them make 255 bytes, and an 86th would
    // make 258.
    std::string serial;
    for (int i = 0; i < 85; ++i) serial += "\xE2\x82\xAC";
    EXPECT_EQ(details.state, ProbeState::Ok);
    EXPECT_EQ(details.name, name);
    // Single-byte characters fill the limit exactly, at 256 bytes.
    EXPECT_EQ(details.model, std::string(256, '\x01'));
    EXPECT_EQ(details.serialNumber, serial);
    EXPECT_EQ(details.build, fakemtp::kPhoneVersion);
    // The fake reports a current level above its maximum, so no battery appears, although the rest
    // of the reply is Ok.
    EXPECT_FALSE(details.battery);
}

TEST_F(SweepChild, CrashingLibraryFails) {
    // A crash inside the library counts as Failed, never as an answer, even though the child did
    // start.
    EXPECT_EQ(sweepOf(onBus(fakemtp::kCrashes)).outcome, Outcome::Failed);
    expectNoChildren();
}

TEST_F(SweepChild, BadRequestsFailWithoutTurningTheSweepOff) {
    // In order: an object, an empty text, an array holding a number, and a bus given as text. The
    // child must refuse each one with no output at all.
    for (const char* request : {"{}", "", "[5]", R"([{"bus": "one"}])"}) {
        const SweepRun run = runMtpSweepChild(self(), request, 10s);
        EXPECT_EQ(run.outcome, Outcome::Failed) << request;
        EXPECT_EQ(run.output, "") << request;
    }
    expectNoChildren();
}

// The probe with real children: the answer lands in the target, a crash puts the
// device off.
TEST_F(SweepChild, ProbeRunsTheSweepAsAChild) {
    AndroidProbe probe;
    ASSERT_TRUE(probe.available());
    // Three outcomes in one call: a phone that answers, a library that crashes, and a phone that
    // refuses MTP.
    std::vector<ProbeTarget> targets{onBus(fakemtp::kPhone, "1-1"), onBus(fakemtp::kCrashes, "1-2"),
                                     onBus(fakemtp::kRefuses, "1-3")};
    probe.probe(targets);
    EXPECT_EQ(targets[0].details.state, ProbeState::Ok);
    EXPECT_EQ(targets[0].details.name, fakemtp::kPhoneName);
    EXPECT_TRUE(targets[0].probed);
    // A crash writes nothing into the target and clears probed. A refusal, by contrast, is an
    // answer, so the target below is marked as probed.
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
    // The path carries the suffix the kernel adds once the running file has been replaced, so the
    // probe must not try to run that path.
    options.ownPath = [] { return std::string("/usr/sbin/tavrel (deleted)"); };
    std::vector<std::string> programs;
    // Records every program the probe asks to run, then starts the real child, so the reply below
    // still comes from the fake library.
    options.runChild = [&programs](const std::string& program, const std::string& request,
                                   std::chrono::milliseconds limit) {
        programs.push_back(program);
        return runMtpSweepChild(program, request, limit);
    };
    AndroidProbe probe(std::move(options));
    std::vector<ProbeTarget> targets{onBus(fakemtp::kPhone)};
    probe.probe(targets);
    // Exactly one child is started, and it goes through /proc/self/exe rather than the stale path.
    EXPECT_EQ(programs, std::vector<std::string>{"/proc/self/exe"});
    EXPECT_EQ(targets[0].details.state, ProbeState::Ok);
    EXPECT_EQ(targets[0].details.name, fakemtp::kPhoneName);
    expectNoChildren();
}

TEST_F(SweepChild, ProbeSweepLimitComesFromItsTimings) {
    AndroidProbe::Options options;
    // With a 200 ms limit and a bus that hangs, the probe must give up long before the 5 s bound
    // checked below.
    options.timings.sweepLimit = 200ms;
    AndroidProbe probe(std::move(options));
    std::vector<ProbeTarget> targets{onBus(fakemtp::kHangs)};
    const auto start = std::chrono::steady_clock::now();
    probe.probe(targets);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A timed-out child leaves the target unprobed, in the same way a crash does.
    EXPECT_FALSE(targets[0].probed);
    expectNoChildren();
}

TEST(SweepTimings, DefaultLimitIsTenSeconds) {
    EXPECT_EQ(AndroidProbe::Timings{}.sweepLimit, 10s);
    // kRetryAfter is checked alongside the timings; its value is 120 s.
    EXPECT_EQ(AndroidProbe::kRetryAfter, 120s);
}

}  // namespace
}  // namespace tavrel::devices
