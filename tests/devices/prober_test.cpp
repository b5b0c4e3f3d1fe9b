#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "devices/DeviceProber.h"
#include "core/Log.h"
#include "support/CapturedLog.h"

namespace tavrel::devices {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceProber::Clock;
using tavtest::CapturedLog;

// A steady clock that moves only when told; counting reads tells when the worker
// has looked at the time set.
class FakeClock {
public:
    Clock::time_point now() {
        std::lock_guard lock(mutex);
        ++reads;
        changed.notify_all();
        return base + offset;
    }

    void set(std::chrono::milliseconds to) {
        std::lock_guard lock(mutex);
        offset = to;
    }

    // The time point that set(to) makes the time.
    Clock::time_point pointAt(std::chrono::milliseconds to) const { return base + to; }

    // Three more reads: the worker collected at the time set, stored that pass and
    // posted its change, and came round again.
    void settle() {
        std::unique_lock lock(mutex);
        const long target = reads + 3;
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return reads >= target; }));
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    long reads = 0;
    const Clock::time_point base = Clock::now();
    std::chrono::milliseconds offset{0};
};

// What the test probes do and saw, shared with the test.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<ProbeTarget>> passes;  // as each probe received them
    std::function<void(ProbeTarget&)> answer;
    bool hold = false;     // the next pass waits in the probe until released
    bool holding = false;  // a pass is waiting
    bool gone = false;     // a probe of this script was destroyed
    std::vector<Clock::time_point> calledAt;

    size_t passCount() {
        std::lock_guard lock(mutex);
        return passes.size();
    }

    void waitUntilHolding() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
    }

    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }

    bool waitUntilGone(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return gone; });
    }
};

class ScriptedProbe : public DeviceProbe {
public:
    ScriptedProbe(std::shared_ptr<Script> script, bool isAvailable = true)
        : script(std::move(script)), isAvailable(isAvailable) {}
    ~ScriptedProbe() override {
        std::lock_guard lock(script->mutex);
        script->gone = true;
        script->changed.notify_all();
    }

    const char* name() const override { return "scripted"; }
    bool available() const override { return isAvailable; }

    void probe(std::vector<ProbeTarget>& targets) override {
        std::unique_lock lock(script->mutex);
        script->passes.push_back(targets);
        script->calledAt.push_back(Clock::now());
        script->holding = script->hold;
        script->changed.notify_all();
        script->changed.wait(lock, [&] { return !script->hold; });
        script->holding = false;
        for (auto& target : targets) {
            if (script->answer) script->answer(target);
        }
    }

private:
    std::shared_ptr<Script> script;
    bool isAvailable;
};

ProbeTarget device(const std::string& key, const std::string& serial = "SER1") {
    ProbeTarget t;
    t.key = key;
    t.bus = 1;
    t.address = 4;
    t.vendorId = "05ac";
    t.productId = "12a8";
    t.serialNumber = serial;
    t.product = "iPhone";
    return t;
}

void answerOk(ProbeTarget& t, const std::string& model = "iPhone14,5") {
    t.details.platform = "ios";
    t.details.state = ProbeState::Ok;
    t.details.model = model;
}

class ProberTest : public testing::Test {
protected:
    ProberTest() {
        DeviceProber::Options options;
        options.timings.wake = 2ms;
        options.now = [this] { return clock.now(); };
        options.makeProbes = [this] {
            std::vector<std::unique_ptr<DeviceProbe>> probes;
            probes.push_back(std::make_unique<ScriptedProbe>(script));
            return probes;
        };
        prober = std::make_unique<DeviceProber>(io, options);
        script->answer = [](ProbeTarget& t) { answerOk(t); };
    }

    void start() {
        prober->start([this] { ++changes; });
    }

    // Runs the change callbacks posted so far; returns how many ran in all.
    int changesSeen() {
        io.restart();
        io.poll();
        return changes;
    }

    void at(std::chrono::milliseconds time) {
        clock.set(time);
        clock.settle();
    }

    asio::io_context io;
    FakeClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<DeviceProber> prober;
    int changes = 0;
};

TEST_F(ProberTest, AskedTwoSecondsAfterTrackThenEveryThirtyAndEveryHundredTwentyWhenUnsupported) {
    start();
    prober->track({device("1-1")});
    at(1999ms);
    EXPECT_EQ(script->passCount(), 0u);
    EXPECT_FALSE(prober->detailsFor("1-1"));

    at(2000ms);
    ASSERT_EQ(script->passCount(), 1u);
    EXPECT_EQ(script->passes[0][0].details, DeviceDetails{});  // every pass starts blank
    ASSERT_TRUE(prober->detailsFor("1-1"));
    EXPECT_EQ(prober->detailsFor("1-1")->model, "iPhone14,5");
    EXPECT_EQ(changesSeen(), 1);

    // The same answer again changes nothing but the schedule.
    at(31999ms);
    EXPECT_EQ(script->passCount(), 1u);
    at(32000ms);
    EXPECT_EQ(script->passCount(), 2u);
    EXPECT_EQ(changesSeen(), 1);

    // Put off: the answer stays, asked again 30 s later.
    script->answer = [](ProbeTarget& t) {
        answerOk(t, "other");
        t.probed = false;
    };
    at(62000ms);
    EXPECT_EQ(script->passCount(), 3u);
    EXPECT_EQ(prober->detailsFor("1-1")->model, "iPhone14,5");
    EXPECT_EQ(changesSeen(), 1);

    // No probe answers: the answer goes, and the device waits 120 s.
    script->answer = nullptr;
    at(91999ms);
    EXPECT_EQ(script->passCount(), 3u);
    at(92000ms);
    EXPECT_EQ(script->passCount(), 4u);
    EXPECT_FALSE(prober->detailsFor("1-1"));
    EXPECT_EQ(changesSeen(), 2);
    at(211999ms);
    EXPECT_EQ(script->passCount(), 4u);
    at(212000ms);
    EXPECT_EQ(script->passCount(), 5u);
    EXPECT_EQ(changesSeen(), 2);

    // Any other state than unsupported is an answer, kept and published.
    script->answer = [](ProbeTarget& t) {
        t.details.state = ProbeState::Locked;
        t.details.detail = "the device must be unlocked first";
    };
    at(332000ms);
    EXPECT_EQ(script->passCount(), 6u);
    ASSERT_TRUE(prober->detailsFor("1-1"));
    EXPECT_EQ(prober->detailsFor("1-1")->state, ProbeState::Locked);
    EXPECT_EQ(changesSeen(), 3);
}

TEST_F(ProberTest, TrackingTheSameDevicesAgainKeepsAnswersAndSchedule) {
    start();
    prober->track({device("1-1"), device("1-2", "SER2")});
    at(2000ms);
    ASSERT_EQ(script->passCount(), 1u);
    EXPECT_EQ(script->passes[0].size(), 2u);
    EXPECT_EQ(changesSeen(), 1);

    clock.set(10000ms);
    ProbeTarget moved = device("1-1");
    moved.address = 17;  // same device, new address: still the same identity
    prober->track({moved, device("1-2", "SER2")});
    EXPECT_TRUE(prober->detailsFor("1-1"));
    EXPECT_TRUE(prober->detailsFor("1-2"));
    at(31999ms);
    EXPECT_EQ(script->passCount(), 1u);
    at(32000ms);
    ASSERT_EQ(script->passCount(), 2u);
    EXPECT_EQ(script->passes[1][0].address, 17);
    EXPECT_EQ(changesSeen(), 1);
}

TEST_F(ProberTest, AnotherDeviceAtTheKeyOrNoneDropsTheAnswerAndRefreshesTheViews) {
    start();
    prober->track({device("1-1"), device("1-2", "SER2"), device("1-3", "SER3")});
    script->answer = [](ProbeTarget& t) {
        if (t.key != "1-3") answerOk(t);
    };
    at(2000ms);
    EXPECT_EQ(changesSeen(), 1);
    ASSERT_TRUE(prober->detailsFor("1-1"));
    EXPECT_FALSE(prober->detailsFor("1-3"));

    // 1-3 held no answer: forgetting it needs no refresh.
    clock.set(3000ms);
    prober->track({device("1-1"), device("1-2", "SER2")});
    EXPECT_EQ(changesSeen(), 1);

    // Another phone at 1-1: the old answer is gone at once and the views refresh.
    prober->track({device("1-1", "OTHER"), device("1-2", "SER2")});
    EXPECT_FALSE(prober->detailsFor("1-1"));
    EXPECT_EQ(changesSeen(), 2);

    // Unplugged: the same.
    prober->track({device("1-1", "OTHER")});
    EXPECT_FALSE(prober->detailsFor("1-2"));
    EXPECT_EQ(changesSeen(), 3);

    // The new phone is asked 2 s after the track that saw it.
    at(4999ms);
    EXPECT_EQ(script->passCount(), 1u);
    at(5000ms);
    ASSERT_EQ(script->passCount(), 2u);
    ASSERT_EQ(script->passes[1].size(), 1u);
    EXPECT_EQ(script->passes[1][0].serialNumber, "OTHER");
}

TEST_F(ProberTest, AnswerForADeviceThatWentDuringThePassIsDropped) {
    start();
    prober->track({device("1-1"), device("1-2", "SER2")});
    script->hold = true;
    clock.set(2000ms);
    script->waitUntilHolding();
    prober->track({device("1-2", "REPLACED")});
    const int before = changesSeen();
    script->release();
    clock.settle();
    EXPECT_FALSE(prober->detailsFor("1-1"));
    EXPECT_FALSE(prober->detailsFor("1-2"));
    EXPECT_EQ(changesSeen(), before);
}

TEST_F(ProberTest, ProbesRunInOrderOnTheSameListAndUnavailableOnesAreSkipped) {
    auto never = std::make_shared<Script>();
    auto second = std::make_shared<Script>();
    DeviceProber::Options options;
    options.timings.wake = 2ms;
    options.now = [this] { return clock.now(); };
    options.makeProbes = [&] {
        std::vector<std::unique_ptr<DeviceProbe>> probes;
        probes.push_back(std::make_unique<ScriptedProbe>(never, false));
        probes.push_back(std::make_unique<ScriptedProbe>(script));
        probes.push_back(std::make_unique<ScriptedProbe>(second));
        return probes;
    };
    DeviceProber ordered(io, options);
    ordered.start([] {});
    ordered.track({device("1-1")});
    at(2000ms);
    ordered.stop();
    EXPECT_EQ(never->passCount(), 0u);
    ASSERT_EQ(second->passCount(), 1u);
    EXPECT_EQ(second->passes[0][0].details.state, ProbeState::Ok);
}

TEST_F(ProberTest, RepeatedKeyFirstTargetWins) {
    start();
    prober->track({device("1-1", "FIRST"), device("1-1", "SECOND")});
    at(2000ms);
    ASSERT_EQ(script->passCount(), 1u);
    ASSERT_EQ(script->passes[0].size(), 1u);
    EXPECT_EQ(script->passes[0][0].serialNumber, "FIRST");
}

TEST_F(ProberTest, DebugLinesForAPass) {
    log::setVerbose(true);
    testing::internal::CaptureStderr();
    start();
    prober->track({device("1-1"), device("2-1", "SER2")});
    script->answer = [](ProbeTarget& t) {
        if (t.key == "1-1") answerOk(t);
    };
    at(2000ms);
    prober->stop();
    const std::string log = testing::internal::GetCapturedStderr();
    log::setVerbose(false);
    EXPECT_NE(log.find("DEBUG Probing 2 device(s)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG Probed 1-1: ok (kept)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG Probed 2-1: unsupported (ignored)\n"), std::string::npos) << log;
    EXPECT_LT(log.find("Probing"), log.find("Probed 1-1"));
}

TEST_F(ProberTest, StopWaitsForThePassInProgress) {
    prober->stop();  // never started: returns at once
    start();
    prober->track({device("1-1")});
    script->hold = true;
    clock.set(2000ms);
    script->waitUntilHolding();
    auto stopped = std::async(std::launch::async, [&] { prober->stop(); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    script->release();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    // The pass was finished, stored and published.
    EXPECT_TRUE(prober->detailsFor("1-1"));
    EXPECT_EQ(changesSeen(), 1);
    prober->stop();
    // Still tracked after stop, never asked again.
    prober->track({device("1-1"), device("1-2", "SER2")});
    EXPECT_TRUE(prober->detailsFor("1-1"));
    prober->track({});
    EXPECT_FALSE(prober->detailsFor("1-1"));
    EXPECT_EQ(changesSeen(), 1);
}

// Clients see NaN as null; an answer holding one is the same answer every pass.
TEST_F(ProberTest, AnswerWithNaNIsPublishedOnce) {
    start();
    prober->track({device("1-1")});
    script->answer = [](ProbeTarget& t) {
        answerOk(t);
        t.details.battery = Battery{};
        t.details.battery->temperatureC = std::nan("");
    };
    at(2000ms);
    EXPECT_EQ(changesSeen(), 1);
    at(32000ms);
    at(62000ms);
    EXPECT_EQ(script->passCount(), 3u);
    EXPECT_EQ(changesSeen(), 1);
}

ProbeTarget mtpPhone(bool claimed) {
    ProbeTarget t = device("1-1");
    t.vendorId = "18d1";
    t.productId = "4ee1";
    t.stillImageInterface = true;
    t.interfaceClaimed = claimed;
    return t;
}

// While our own sweep holds a phone, its interface shows as claimed; a scan made
// then is no news of another program. A claim seen with no pass since the last
// scan is another program's.
TEST_F(ProberTest, ClaimSeenWhileOurOwnPassRunsIsNotAnotherProgramsClaim) {
    start();
    prober->track({mtpPhone(false)});
    script->hold = true;
    clock.set(2000ms);
    script->waitUntilHolding();
    prober->track({mtpPhone(true)});  // a rescan during the pass
    script->release();
    clock.settle();
    // A rescan after the pass, of a scan that may have been made during it.
    prober->track({mtpPhone(true)});
    at(32000ms);
    ASSERT_EQ(script->passCount(), 2u);
    EXPECT_FALSE(script->passes[1][0].interfaceClaimed);

    // Scans made after that pass ended: now it is someone else's.
    clock.set(40000ms);
    prober->track({mtpPhone(false)});
    prober->track({mtpPhone(true)});
    at(62000ms);
    ASSERT_EQ(script->passCount(), 3u);
    EXPECT_TRUE(script->passes[2][0].interfaceClaimed);

    // Claimed when first seen: someone else's too.
    prober->track({});
    clock.set(63000ms);
    prober->track({mtpPhone(true)});
    at(65000ms);
    ASSERT_EQ(script->passCount(), 4u);
    EXPECT_TRUE(script->passes[3][0].interfaceClaimed);
}

// Passes run every 30 s, rescans only when the USB tree changes: a device asked
// since the last rescan is no reason to doubt what the next one shows.
TEST_F(ProberTest, ClaimSeenByAScanBetweenPassesIsAnotherProgramsClaim) {
    start();
    prober->track({mtpPhone(false)});
    at(2000ms);
    at(32000ms);
    ASSERT_EQ(script->passCount(), 2u);

    clock.set(40000ms);
    prober->track({mtpPhone(true)});  // another program took the interface
    at(62000ms);
    ASSERT_EQ(script->passCount(), 3u);
    EXPECT_TRUE(script->passes[2][0].interfaceClaimed);

    clock.set(70000ms);
    prober->track({mtpPhone(true)});  // a rescan for some other device's sake
    at(92000ms);
    ASSERT_EQ(script->passCount(), 4u);
    EXPECT_TRUE(script->passes[3][0].interfaceClaimed);
}

// What counts is when the scan began: one that began before our pass on the device
// ended may have seen our own sweep, however late it is handed over.
TEST_F(ProberTest, ClaimOfAScanThatBeganBeforeThePassEndedIsOurOwn) {
    start();
    prober->track({mtpPhone(false)});
    script->hold = true;
    clock.set(2000ms);
    script->waitUntilHolding();
    clock.set(2500ms);
    script->release();
    clock.settle();  // the pass ended at 2.5 s

    clock.set(2600ms);
    prober->track({mtpPhone(true)}, clock.pointAt(2400ms));
    at(32500ms);
    ASSERT_EQ(script->passCount(), 2u);
    EXPECT_FALSE(script->passes[1][0].interfaceClaimed);

    clock.set(32700ms);
    prober->track({mtpPhone(true)}, clock.pointAt(32600ms));
    at(62500ms);
    ASSERT_EQ(script->passCount(), 3u);
    EXPECT_TRUE(script->passes[2][0].interfaceClaimed);
}

// Answers each target it is given in turn and reports it at once, waiting before
// the target named by pauseBefore while the script holds.
class ReportingProbe : public DeviceProbe {
public:
    ReportingProbe(std::shared_ptr<Script> script, std::string pauseBefore)
        : script(std::move(script)), pauseBefore(std::move(pauseBefore)) {}

    const char* name() const override { return "reporting"; }
    bool available() const override { return true; }

    void probe(std::vector<ProbeTarget>& targets) override {
        {
            std::lock_guard lock(script->mutex);
            script->passes.push_back(targets);
        }
        for (auto& target : targets) {
            if (target.key == pauseBefore) {
                std::unique_lock lock(script->mutex);
                script->holding = script->hold;
                script->changed.notify_all();
                script->changed.wait(lock, [&] { return !script->hold; });
                script->holding = false;
            }
            if (script->answer) script->answer(target);
            finished(target);
        }
    }

private:
    std::shared_ptr<Script> script;
    std::string pauseBefore;
};

// Each phone's details are shown when the probe that asked it is done with it,
// not when the whole pass is; the schedule still counts from the pass's end.
TEST_F(ProberTest, DetailsShownAsSoonAsTheirOwnProbeEnds) {
    auto later = std::make_shared<Script>();  // a probe that reports nothing on its own
    DeviceProber::Options options;
    options.timings.wake = 2ms;
    options.now = [this] { return clock.now(); };
    options.makeProbes = [&] {
        std::vector<std::unique_ptr<DeviceProbe>> probes;
        probes.push_back(std::make_unique<ReportingProbe>(script, "1-2"));
        probes.push_back(std::make_unique<ScriptedProbe>(later));
        return probes;
    };
    script->answer = [](ProbeTarget& t) {
        if (t.key != "1-3") answerOk(t, "first " + t.key);
    };
    later->answer = [](ProbeTarget& t) {
        if (t.key == "1-3") answerOk(t, "later");
    };
    DeviceProber reporting(io, options);
    reporting.start([this] { ++changes; });
    reporting.track({device("1-1"), device("1-2", "SER2"), device("1-3", "SER3")});
    script->hold = true;
    later->hold = true;
    clock.set(2000ms);

    script->waitUntilHolding();
    ASSERT_TRUE(reporting.detailsFor("1-1"));
    EXPECT_EQ(reporting.detailsFor("1-1")->model, "first 1-1");
    EXPECT_FALSE(reporting.detailsFor("1-2"));
    EXPECT_EQ(changesSeen(), 1);

    script->release();
    later->waitUntilHolding();
    ASSERT_TRUE(reporting.detailsFor("1-2"));
    EXPECT_EQ(reporting.detailsFor("1-2")->model, "first 1-2");
    EXPECT_FALSE(reporting.detailsFor("1-3"));
    EXPECT_EQ(changesSeen(), 2);

    clock.set(10000ms);
    later->release();
    clock.settle();  // the pass ended at 10 s
    ASSERT_TRUE(reporting.detailsFor("1-3"));
    EXPECT_EQ(reporting.detailsFor("1-3")->model, "later");
    EXPECT_EQ(changesSeen(), 3);

    at(39999ms);
    EXPECT_EQ(script->passCount(), 1u);
    at(40000ms);
    ASSERT_EQ(script->passCount(), 2u);
    EXPECT_EQ(script->passes[1].size(), 3u);
    EXPECT_EQ(changesSeen(), 3);
    reporting.stop();
}

// A device library that never returns cannot hold up the service's shutdown: stop
// gives up after 2 s, and the worker, left behind, finds everything it uses alive
// when it does come back, and never reaches the loop again.
TEST(ProberStop, LibraryThatNeverReturnsIsLeftBehind) {
    CapturedLog log;
    asio::io_context io;
    auto script = std::make_shared<Script>();
    script->answer = [](ProbeTarget& t) { answerOk(t); };
    script->hold = true;
    DeviceProber::Options options;
    options.timings.wake = 2ms;
    options.timings.firstAsk = 0ms;
    options.makeProbes = [script] {
        std::vector<std::unique_ptr<DeviceProbe>> probes;
        probes.push_back(std::make_unique<ScriptedProbe>(script));
        return probes;
    };
    auto prober = std::make_unique<DeviceProber>(io, options);
    int changes = 0;
    prober->start([&] { ++changes; });
    prober->track({device("1-1")});
    script->waitUntilHolding();

    const auto start = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { prober->stop(); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    if (!returned) script->release();
    ASSERT_TRUE(returned) << "stop waited for the library";
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_TRUE(log.contains("WARN  Device prober did not stop; leaving it behind\n")) << log.str();
    prober.reset();

    script->release();
    ASSERT_TRUE(script->waitUntilGone(5s));
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_EQ(changes, 0);
}

TEST_F(ProberTest, WithoutStartDevicesAreTrackedButNeverAsked) {
    prober->track({device("1-1")});
    clock.set(10000ms);
    EXPECT_EQ(script->passCount(), 0u);
    EXPECT_FALSE(prober->detailsFor("1-1"));
    EXPECT_FALSE(prober->detailsFor("unknown"));
}

TEST(ProberIdentity, JoinsTheFourTexts) {
    EXPECT_EQ(DeviceProber::identityOf(device("1-1")), "05ac:12a8:SER1:iPhone");
    EXPECT_EQ(DeviceProber::identityOf(ProbeTarget{}), ":::");
}

// The real timings: a device is first asked 2 to 3 s after it is tracked.
TEST(ProberTimings, FirstAskTwoToThreeSecondsAfterTrack) {
    asio::io_context io;
    auto script = std::make_shared<Script>();
    script->answer = [](ProbeTarget& t) { answerOk(t); };
    DeviceProber::Options options;
    options.makeProbes = [&] {
        std::vector<std::unique_ptr<DeviceProbe>> probes;
        probes.push_back(std::make_unique<ScriptedProbe>(script));
        return probes;
    };
    DeviceProber prober(io, options);
    prober.start([] {});
    const auto tracked = Clock::now();
    prober.track({device("1-1")});
    {
        std::unique_lock lock(script->mutex);
        ASSERT_TRUE(script->changed.wait_for(lock, 5s, [&] { return !script->calledAt.empty(); }));
    }
    const auto delay = script->calledAt[0] - tracked;
    EXPECT_GE(delay, 2s);
    EXPECT_LT(delay, 3s + 500ms);
    prober.stop();
}

}  // namespace
}  // namespace tavrel::devices
