/*
 * Runs AndroidProbe with its child runner and clock replaced by a fixture. The runner records each
 * request and returns the run scripted for the device the request names. The tests move the
 * fixture's time between passes. They cover which targets get a child at all, the request text,
 * and back-off after failures and refusals. They also check that back-off belongs to the phone's
 * serial, that onFinished reports in order, and that the probe switches off when no sweep can run.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "devices/android/AndroidProbe.h"
#include "devices/android/MtpSweep.h"
#include "support/CapturedLog.h"

namespace tavrel::devices {
namespace {

using namespace std::chrono_literals;
using Outcome = SweepRun::Outcome;
using tavtest::CapturedLog;

// Default target is a free phone with a still-image interface and a vendor id other than 05ac,
// which the probe leaves alone; tests change fields from there.
ProbeTarget phone(const std::string& key, bool stillImage = true, bool claimed = false) {
    ProbeTarget target;
    target.key = key;
    target.bus = 1;
    target.address = 5;
    target.vendorId = "18d1";
    target.productId = "4ee1";
    target.stillImageInterface = stillImage;
    target.interfaceClaimed = claimed;
    return target;
}

// Builds a child reply as the probe reads it: a JSON object keyed by device key, naming one device
// with the given state.
std::string replyNaming(const std::string& key, const std::string& state) {
    return nlohmann::json{{key, {{"platform", "android"}, {"state", state}, {"name", "Pixel"}}}}.dump();
}

// A probe whose children are scripted per device key and whose clock the test moves.
class ScriptedProbe : public ::testing::Test {
protected:
    // Options come by value so a test can preset others, such as ownPath, while runChild and clock
    // are always replaced. The scripted child records the request and finds the one device it
    // names. It returns that key's scripted run, or an answered "{}" naming nothing when the key
    // has no script or the request does not hold exactly one device.
    std::unique_ptr<AndroidProbe> make(AndroidProbe::Options options = {}) {
        options.runChild = [this](const std::string& program, const std::string& request,
                                  std::chrono::milliseconds limit) {
            EXPECT_FALSE(program.empty());
            // Every child is expected to get the same 10 s time limit.
            EXPECT_EQ(limit, 10s);
            requests.push_back(request);
            const auto parsed = mtp::parseRequest(request);
            const std::string key = parsed && parsed->size() == 1 ? parsed->front().key : "?";
            const auto scripted = script.find(key);
            return scripted == script.end() ? SweepRun{Outcome::Answered, "{}"} : scripted->second;
        };
        // Captures this, so moving now between passes moves the probe's clock.
        options.clock = [this] { return now; };
        auto probe = std::make_unique<AndroidProbe>(std::move(options));
        // Without a loaded libmtp the probe leaves targets untouched, so every test here would
        // check nothing.
        EXPECT_TRUE(probe->available()) << "no libmtp to load";
        return probe;
    }

    // Scripted run per device key, kept for every probe a test makes.
    std::map<std::string, SweepRun> script;
    // Every request text sent to a child, in order; tests clear it to count the children of one
    // pass.
    std::vector<std::string> requests;
    // Starts 1000 h past the clock's zero; tests only move it forward.
    AndroidProbe::Clock::time_point now = AndroidProbe::Clock::time_point{} + 1000h;
};

TEST_F(ScriptedProbe, ChoosesTargetsByStillImageInterfaceClaimAndState) {
    // Each case gives the interface flags, the state left by another probe, whether a child must
    // start, and the state and detail afterwards.
    struct Case {
        const char* what;
        bool stillImage;
        bool claimed;
        ProbeState before;
        bool childStarted;
        ProbeState after;
        const char* detail;
        const char* vendor = "18d1";
    };
    const std::vector<Case> cases = {
        {"no still-image interface", false, false, ProbeState::Unsupported, false, ProbeState::Unsupported, ""},
        {"claimed but no still-image interface", false, true, ProbeState::Unsupported, false, ProbeState::Unsupported,
         ""},
        {"answered by the iOS probe", true, false, ProbeState::Ok, false, ProbeState::Ok, ""},
        {"turned away by the iOS probe", true, false, ProbeState::Locked, false, ProbeState::Locked, ""},
        {"claimed by another driver", true, true, ProbeState::Unsupported, false, ProbeState::Busy,
         "another program holds the device's MTP interface"},
        {"free MTP phone", true, false, ProbeState::Unsupported, true, ProbeState::Ok, ""},
        // An iPhone shows a still-image interface too; it stays the iOS probe's even
        // when that one could not ask it.
        {"Apple device", true, false, ProbeState::Unsupported, false, ProbeState::Unsupported, "", "05ac"},
        {"Apple device, capitals", true, false, ProbeState::Unsupported, false, ProbeState::Unsupported, "", "05AC"},
        {"Apple device, claimed", true, true, ProbeState::Unsupported, false, ProbeState::Unsupported, "", "05ac"},
    };
    // Only the free phone case reaches a child, and that child answers ok.
    script["1-1"] = {Outcome::Answered, replyNaming("1-1", "ok")};
    // A fresh probe per case keeps any back-off or switch-off from reaching the next case.
    for (const Case& c : cases) {
        requests.clear();
        auto probe = make();
        std::vector<ProbeTarget> targets{phone("1-1", c.stillImage, c.claimed)};
        // Vendor ids match without regard to case, so 05AC is left alone like 05ac.
        targets[0].vendorId = c.vendor;
        targets[0].details.state = c.before;
        probe->probe(targets);
        EXPECT_EQ(requests.size(), c.childStarted ? 1u : 0u) << c.what;
        EXPECT_EQ(targets[0].details.state, c.after) << c.what;
        EXPECT_EQ(targets[0].details.detail, c.detail) << c.what;
        // Even targets skipped without a child come out marked probed.
        EXPECT_TRUE(targets[0].probed) << c.what;
        // Busy is set without any child, yet the target is still named as android.
        if (c.after == ProbeState::Busy || c.childStarted) {
            EXPECT_EQ(targets[0].details.platform, "android") << c.what;
        }
    }
}

TEST_F(ScriptedProbe, ClaimedDeviceIsBusyEveryTimeWithoutAChild) {
    auto probe = make();
    // Three passes a second apart each give Busy and start no child, so a claimed interface never
    // puts the phone into back-off.
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<ProbeTarget> targets{phone("1-1", true, true)};
        probe->probe(targets);
        EXPECT_EQ(targets[0].details.state, ProbeState::Busy);
        now += 1s;
    }
    EXPECT_TRUE(requests.empty());
}

TEST_F(ScriptedProbe, RequestNamesTheDevice) {
    auto probe = make();
    std::vector<ProbeTarget> targets{phone("2-1.4")};
    targets[0].bus = 2;
    targets[0].address = 9;
    probe->probe(targets);
    ASSERT_EQ(requests.size(), 1u);
    // The request is one line: a JSON array with one object per device, keys in alphabetical
    // order, ending in a newline.
    EXPECT_EQ(requests[0], R"([{"address":9,"bus":2,"key":"2-1.4","productId":"4ee1","vendorId":"18d1"}])"
                           "\n");
}

// One device offered pass after pass: what each child gives, and whether a child
// is started at all.
TEST_F(ScriptedProbe, BackOffFollowsTheAnswers) {
    // at is measured from the scenario's start; probed and state are what the freshly offered
    // target shows after the pass.
    struct Step {
        std::chrono::seconds at;
        std::optional<SweepRun> child;  // nullopt: no child may be started
        bool probed;
        ProbeState state;
    };
    const SweepRun failed{Outcome::Failed, ""};
    // A failed exit status outweighs a valid reply: the reply is ignored and the sweep counts as
    // failed.
    const SweepRun crashedAfterReply{Outcome::Failed, replyNaming("1-1", "ok")};
    const SweepRun ok{Outcome::Answered, replyNaming("1-1", "ok")};
    // Answered, but the phone refuses: the state is Untrusted, and the phone then waits 120 s.
    const SweepRun untrusted{Outcome::Answered, replyNaming("1-1", "untrusted")};
    // This and the next two replies give nothing for 1-1: an empty object, another key, and text
    // that is not JSON.
    const SweepRun silent{Outcome::Answered, "{}"};
    const SweepRun otherDevice{Outcome::Answered, replyNaming("9-9", "ok")};
    const SweepRun garbage{Outcome::Answered, "Pixel says hello"};
    // passcodeSet holds a string, so the whole reply is treated like a failed sweep.
    const SweepRun mistyped{Outcome::Answered, R"({"1-1": {"state": "ok", "name": "Pixel", "passcodeSet": "no"}})"};
    // In the first scenario, a failure at 0 s still blocks at 119 s, and a child runs at exactly
    // 120 s. After an ok answer, the pass at 150 s starts a child at once.
    const std::vector<std::pair<const char*, std::vector<Step>>> scenarios = {
        {"a failed child waits 120 s",
         {{0s, failed, false, ProbeState::Unsupported},
          {30s, std::nullopt, false, ProbeState::Unsupported},
          {119s, std::nullopt, false, ProbeState::Unsupported},
          {120s, ok, true, ProbeState::Ok},
          {150s, ok, true, ProbeState::Ok}}},
        {"a reply followed by a bad exit status is a failure",
         {{0s, crashedAfterReply, false, ProbeState::Unsupported},
          {60s, std::nullopt, false, ProbeState::Unsupported}}},
        {"a refusal waits 120 s, ok clears it",
         {{0s, untrusted, true, ProbeState::Untrusted},
          {60s, std::nullopt, false, ProbeState::Unsupported},
          {120s, ok, true, ProbeState::Ok},
          {121s, ok, true, ProbeState::Ok}}},
        {"a reply that does not name the device leaves it as it was, without waiting",
         {{0s, silent, true, ProbeState::Unsupported},
          {1s, otherDevice, true, ProbeState::Unsupported},
          {2s, garbage, true, ProbeState::Unsupported},
          {3s, ok, true, ProbeState::Ok}}},
        {"a mistyped reply counts as a failed sweep",
         {{0s, mistyped, false, ProbeState::Unsupported},
          {60s, std::nullopt, false, ProbeState::Unsupported},
          {120s, ok, true, ProbeState::Ok}}},
    };
    // Each scenario gets a new probe, but all times count from the same start.
    const auto start = now;
    for (const auto& [what, steps] : scenarios) {
        auto probe = make();
        for (const Step& step : steps) {
            now = start + step.at;
            requests.clear();
            // The script changes only where a child is expected; any child started on another step
            // would still show in requests.
            if (step.child) script["1-1"] = *step.child;
            // A fresh target each pass, so a waiting phone reads probed false and Unsupported.
            std::vector<ProbeTarget> targets{phone("1-1")};
            probe->probe(targets);
            const std::string where = std::string(what) + " at " + std::to_string(step.at.count()) + " s";
            EXPECT_EQ(requests.size(), step.child ? 1u : 0u) << where;
            EXPECT_EQ(targets[0].probed, step.probed) << where;
            EXPECT_EQ(targets[0].details.state, step.state) << where;
        }
    }
}

// The prober offers only the due devices: a phone put off is absent from the
// passes in between, and must still be waiting when it comes round again.
TEST_F(ScriptedProbe, BackOffSurvivesPassesWithoutTheDevice) {
    auto probe = make();
    script["1-1"] = {Outcome::Failed, ""};
    std::vector<ProbeTarget> failing{phone("1-1")};
    probe->probe(failing);
    ASSERT_FALSE(failing[0].probed);

    now += 30s;
    std::vector<ProbeTarget> other{phone("1-2")};
    probe->probe(other);
    // requests was not cleared, so the 2 counts the failed child at 0 s and the child for 1-2,
    // which gets the unscripted {} reply.
    EXPECT_EQ(requests.size(), 2u);

    now += 30s;
    requests.clear();
    failing = {phone("1-1")};
    probe->probe(failing);
    // At 60 s after the failure, 1-1 is still waiting, even though a pass without it came between.
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(failing[0].probed);

    now += 60s;
    failing = {phone("1-1")};
    probe->probe(failing);
    // At 120 s after the failure, the child for 1-1 runs again.
    EXPECT_EQ(requests.size(), 1u);
}

// The back-off is the phone's: another phone plugged into the same port is asked at
// once, while the phone that refused still waits when it is offered again.
TEST_F(ScriptedProbe, BackOffBelongsToThePhoneNotItsPort) {
    auto probe = make();
    // Every target here has the key 1-1 and differs only by serial number.
    const auto onPort = [](const std::string& serial) {
        ProbeTarget target = phone("1-1");
        target.serialNumber = serial;
        return target;
    };
    script["1-1"] = {Outcome::Answered, replyNaming("1-1", "untrusted")};
    std::vector<ProbeTarget> first{onPort("PHONE-A")};
    probe->probe(first);
    ASSERT_EQ(first[0].details.state, ProbeState::Untrusted);

    // Phone A offered again within its 120 s still waits...
    now += 3s;
    requests.clear();
    first = {onPort("PHONE-A")};
    probe->probe(first);
    // Phone A, 3 s after refusing, is inside its 120 s and gets no child.
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(first[0].probed);

    // ...but phone B, put into that port after A was unplugged, is asked at once.
    script["1-1"] = {Outcome::Answered, replyNaming("1-1", "ok")};
    std::vector<ProbeTarget> second{onPort("PHONE-B")};
    // Same key, new serial: phone B starts a child at once.
    probe->probe(second);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(second[0].probed);
    EXPECT_EQ(second[0].details.state, ProbeState::Ok);
}

// Each device it handled is reported as soon as its child has ended, before the
// next child starts; devices it does not handle are not reported.
TEST_F(ScriptedProbe, ReportsEachDeviceItHandledWhenDoneWithIt) {
    auto probe = make();
    struct Report {
        std::string key;
        ProbeState state;
        bool probed;
        // Children started so far when the report came, which shows where in the sequence it was
        // made.
        size_t children;
    };
    std::vector<Report> reports;
    probe->onFinished([&](const ProbeTarget& target) {
        reports.push_back({target.key, target.details.state, target.probed, requests.size()});
    });
    script["1-1"] = {Outcome::Answered, replyNaming("1-1", "ok")};
    script["1-4"] = {Outcome::Failed, ""};
    // 1-1 is free, 1-2 claimed, 1-3 has no still-image interface, and 1-4 fails; only 1-3 goes
    // unreported.
    std::vector<ProbeTarget> targets{phone("1-1"), phone("1-2", true, true), phone("1-3", false), phone("1-4")};
    probe->probe(targets);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].key, "1-1");
    EXPECT_EQ(reports[0].state, ProbeState::Ok);
    EXPECT_EQ(reports[0].children, 1u);
    EXPECT_EQ(reports[1].key, "1-2");
    EXPECT_EQ(reports[1].state, ProbeState::Busy);
    // 1-2 is reported in target order, after 1-1's child and before 1-4's, without a child of its
    // own.
    EXPECT_EQ(reports[1].children, 1u);
    EXPECT_EQ(reports[2].key, "1-4");
    EXPECT_FALSE(reports[2].probed);
    // 1-4 is reported after its own child ended, with probed false because the sweep failed.
    EXPECT_EQ(reports[2].children, 2u);

    // A sweep that cannot run at all reports nothing.
    reports.clear();
    script["2-1"] = {Outcome::NotStarted, ""};
    targets = {phone("2-1")};
    probe->probe(targets);
    // A run that never started is not reported at all, not even as a failure.
    EXPECT_TRUE(reports.empty());
}

TEST_F(ScriptedProbe, SweepThatCannotRunSwitchesAndroidDetailsOff) {
    auto probe = make();
    // Only 1-1 is scripted NotStarted; 1-2 would otherwise get the answered {} reply.
    script["1-1"] = {Outcome::NotStarted, ""};
    std::vector<ProbeTarget> targets{phone("1-1"), phone("1-2")};
    CapturedLog log;
    probe->probe(targets);
    EXPECT_NE(log.str().find("WARN  Android device details unavailable: the MTP sweep couldn't be run\n"),
              std::string::npos)
        << log.str();
    // One child only: after NotStarted, 1-2 is not tried in the same pass.
    EXPECT_EQ(requests.size(), 1u);
    // The target whose sweep could not start still comes out marked probed, while 1-2 keeps empty
    // details.
    EXPECT_TRUE(targets[0].probed);
    EXPECT_EQ(targets[1].details, DeviceDetails{});

    now += 1h;
    targets = {phone("1-2"), phone("1-3")};
    probe->probe(targets);
    // An hour later there is still no new child, so the switch-off does not expire, while
    // available() stays true.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(probe->available());
}

TEST_F(ScriptedProbe, UnknownOwnPathSwitchesAndroidDetailsOff) {
    AndroidProbe::Options options;
    // An empty own path leaves no program to run as the child.
    options.ownPath = [] { return std::string(); };
    auto probe = make(std::move(options));
    CapturedLog log;
    std::vector<ProbeTarget> targets{phone("1-1")};
    probe->probe(targets);
    // Two passes, to check that the warning is logged once and not once per pass.
    probe->probe(targets);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(targets[0].details, DeviceDetails{});
    const std::string line = "WARN  Android device details unavailable: this program's own path isn't known\n";
    const std::string text = log.str();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";
}

TEST(AndroidProbe, LogsWhetherLibmtpWasFound) {
    {
        CapturedLog log;
        AndroidProbe probe;
        EXPECT_TRUE(probe.available());
        EXPECT_STREQ(probe.name(), "Android");
        // With default options, the library is found and its use is logged at INFO.
        EXPECT_NE(log.str().find("INFO  Android device details available through "), std::string::npos) << log.str();
    }
    {
        CapturedLog log;
        AndroidProbe::Options options;
        // A library name that cannot be loaded leaves the probe unavailable.
        options.libraryNames = {"libmtp-not-there.so.0"};
        AndroidProbe probe(std::move(options));
        EXPECT_FALSE(probe.available());
        EXPECT_NE(log.str().find("INFO  Android device details unavailable: libmtp not found\n"), std::string::npos)
            << log.str();
        std::vector<ProbeTarget> targets{phone("1-1")};
        probe.probe(targets);
        // An unavailable probe leaves each target's details empty.
        EXPECT_EQ(targets[0].details, DeviceDetails{});
    }
}

}  // namespace
}  // namespace tavrel::devices
