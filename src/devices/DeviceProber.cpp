#include "devices/DeviceProber.h"

#include <asio/post.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "devices/android/AndroidProbe.h"
#include "devices/ios/IosProbe.h"
#include "core/Log.h"

namespace tavrel::devices {

namespace {

std::vector<std::unique_ptr<DeviceProbe>> defaultProbes() {
    std::vector<std::unique_ptr<DeviceProbe>> probes;
    probes.push_back(std::make_unique<IosProbe>());
    // After the iOS probe, so that it sees which devices that one answered for.
    probes.push_back(std::make_unique<AndroidProbe>());
    return probes;
}

// The details as clients see them: NaN and infinities read as null there, and a
// NaN never equals itself, so comparing values would find a change every pass.
std::string shown(const DeviceDetails& details) {
    return nlohmann::json(details).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct DeviceProber::State {
    struct Tracked {
        ProbeTarget target;
        std::string identity;
        std::optional<DeviceDetails> details;
        std::string lastShown;  // of the stored answer; empty while there is none
        Clock::time_point due;
    };

    State(asio::io_context& io, Options options) : io(io), options(std::move(options)) {}

    void run();
    std::vector<ProbeTarget> collectDue(Clock::time_point now);
    void store(std::vector<ProbeTarget>& results);
    // Show answers before the pass ends, with one post for whatever changed; the
    // schedule is left to store.
    void publish(const ProbeTarget& result);
    void publish(const std::vector<ProbeTarget>& results);
    // Takes an answer as the device's details; true when what clients see changed.
    // The caller holds the mutex.
    bool show(const ProbeTarget& result);
    // Whether a scan that began at scannedAt may have seen our own sweep on key; the
    // caller holds the mutex.
    bool overlapsPass(const std::string& key, Clock::time_point scannedAt) const;
    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
    // Posts the change callback; the caller holds the mutex.
    void postChange();

    asio::io_context& io;  // used only while !leftBehind
    const Options options;
    std::function<void()> onChanged;
    std::vector<std::unique_ptr<DeviceProbe>> probes;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::map<std::string, Tracked> tracked;
    bool running = false;
    bool finished = false;    // the worker has left run
    bool leftBehind = false;  // stop gave up on the worker
    // Keys of the pass in progress, and when the last pass on each tracked device
    // ended: a scan that overlaps one of them may have seen our own sweep's claim.
    std::set<std::string> inPass;
    std::map<std::string, Clock::time_point> passEnded;
};

DeviceProber::DeviceProber(asio::io_context& io) : DeviceProber(io, Options{}) {}

DeviceProber::DeviceProber(asio::io_context& io, Options options) {
    if (!options.makeProbes) options.makeProbes = defaultProbes;
    state = std::make_shared<State>(io, std::move(options));
}

DeviceProber::~DeviceProber() { stop(); }

std::string DeviceProber::identityOf(const ProbeTarget& target) {
    return target.vendorId + ":" + target.productId + ":" + target.serialNumber + ":" + target.product;
}

void DeviceProber::start(std::function<void()> callback) {
    state->onChanged = std::move(callback);
    // Set before the thread exists, so the worker never sees it unset.
    state->running = true;
    worker = std::thread([shared = state] {
        shared->run();
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->ended.notify_all();
    });
}

void DeviceProber::stop() {
    std::unique_lock lock(state->mutex);
    if (!state->running) return;
    state->running = false;
    state->wake.notify_all();
    if (!worker.joinable()) return;
    if (!state->ended.wait_for(lock, state->options.timings.stopWait, [this] { return state->finished; })) {
        state->leftBehind = true;
        lock.unlock();
        log::warn("Device prober did not stop; leaving it behind");
        worker.detach();
        return;
    }
    lock.unlock();
    worker.join();
}

void DeviceProber::track(std::vector<ProbeTarget> targets, std::optional<Clock::time_point> scannedAt) {
    bool added = false;
    bool lostAnswer = false;
    {
        std::lock_guard lock(state->mutex);
        auto& tracked = state->tracked;
        const auto time = state->now();
        const auto scanned = scannedAt.value_or(time);
        std::map<std::string, State::Tracked> next;
        for (auto& target : targets) {
            if (next.count(target.key)) continue;  // the first target with a key wins
            std::string identity = identityOf(target);
            auto old = tracked.find(target.key);
            const bool same = old != tracked.end() && old->second.identity == identity;
            // Our own sweep holds the interface while it asks the device: a scan made
            // meanwhile is no news about other programs, so the last word stands. Any
            // other scan that shows the claim shows another program's.
            if (target.interfaceClaimed && state->overlapsPass(target.key, scanned)) {
                target.interfaceClaimed = same && old->second.target.interfaceClaimed;
            }
            if (same) {
                State::Tracked kept = std::move(old->second);
                kept.target = std::move(target);
                tracked.erase(old);
                next.emplace(kept.target.key, std::move(kept));
                continue;
            }
            std::string key = target.key;
            next.emplace(
                key,
                State::Tracked{
                    std::move(target), std::move(identity), std::nullopt, {}, time + state->options.timings.firstAsk});
            added = true;
        }
        // What is left went away or was replaced by another device at the same key.
        for (const auto& [key, entry] : tracked) lostAnswer = lostAnswer || entry.details.has_value();
        tracked = std::move(next);
        std::erase_if(state->passEnded, [&](const auto& ended) { return !tracked.count(ended.first); });
        // The port views still show the answer that just went; refresh them now rather
        // than at the next change of some other device. After stop, nobody is to be told.
        if (lostAnswer && state->running) state->postChange();
    }
    if (added) state->wake.notify_all();
}

std::optional<DeviceDetails> DeviceProber::detailsFor(const std::string& key) const {
    std::lock_guard lock(state->mutex);
    auto it = state->tracked.find(key);
    if (it == state->tracked.end()) return std::nullopt;
    return it->second.details;
}

bool DeviceProber::State::overlapsPass(const std::string& key, Clock::time_point scannedAt) const {
    if (inPass.count(key)) return true;
    const auto ended = passEnded.find(key);
    return ended != passEnded.end() && ended->second >= scannedAt;
}

void DeviceProber::State::postChange() {
    if (onChanged && !leftBehind) asio::post(io, onChanged);
}

void DeviceProber::State::run() {
    probes = options.makeProbes();
    for (auto& probe : probes) probe->onFinished([this](const ProbeTarget& result) { publish(result); });
    std::unique_lock lock(mutex);
    while (running) {
        wake.wait_for(lock, options.timings.wake);
        if (!running) return;
        lock.unlock();
        auto due = collectDue(now());
        if (!due.empty()) {
            log::debug("Probing " + std::to_string(due.size()) + " device(s)");
            for (auto& probe : probes) {
                if (!probe->available()) continue;
                probe->probe(due);
                // What this probe answered is final (a later probe asks only devices
                // still unanswered), even when the probe did not report each device.
                publish(due);
            }
            store(due);
        }
        lock.lock();
    }
}

std::vector<ProbeTarget> DeviceProber::State::collectDue(Clock::time_point time) {
    std::lock_guard lock(mutex);
    std::vector<ProbeTarget> due;
    for (const auto& [key, entry] : tracked) {
        if (entry.due > time) continue;
        due.push_back(entry.target);
        inPass.insert(key);
    }
    return due;
}

void DeviceProber::State::store(std::vector<ProbeTarget>& results) {
    std::lock_guard lock(mutex);
    const auto time = now();
    bool changed = false;
    for (auto& result : results) {
        auto it = tracked.find(result.key);
        // Gone, or another device took its place during the pass.
        if (it == tracked.end() || identityOf(result) != it->second.identity) continue;
        Tracked& entry = it->second;
        if (!result.probed) {
            entry.due = time + options.timings.answered;
            continue;
        }
        const ProbeState state = result.details.state;
        const bool answered = state != ProbeState::Unsupported;
        std::string text = answered ? shown(result.details) : std::string();
        if (text != entry.lastShown) {
            entry.lastShown = std::move(text);
            changed = true;
        }
        if (answered) {
            entry.details = std::move(result.details);
        } else {
            entry.details.reset();
        }
        entry.due = time + (answered ? options.timings.answered : options.timings.unsupported);
        log::debug("Probed " + result.key + ": " + probeStateName(state) + (answered ? " (kept)" : " (ignored)"));
    }
    for (const auto& key : inPass) {
        if (tracked.count(key)) passEnded[key] = time;
    }
    inPass.clear();
    // One post at the end of the pass for whatever was not shown before it ended.
    if (changed) postChange();
}

void DeviceProber::State::publish(const ProbeTarget& result) {
    std::lock_guard lock(mutex);
    if (show(result)) postChange();
}

void DeviceProber::State::publish(const std::vector<ProbeTarget>& results) {
    std::lock_guard lock(mutex);
    bool changed = false;
    for (const auto& result : results) changed = show(result) || changed;
    if (changed) postChange();
}

bool DeviceProber::State::show(const ProbeTarget& result) {
    // Put off or unanswered so far: nothing to show until the pass ends.
    if (!result.probed || result.details.state == ProbeState::Unsupported) return false;
    auto it = tracked.find(result.key);
    // Gone, or another device took its place during the pass.
    if (it == tracked.end() || identityOf(result) != it->second.identity) return false;
    Tracked& entry = it->second;
    std::string text = shown(result.details);
    if (text == entry.lastShown) return false;
    entry.lastShown = std::move(text);
    entry.details = result.details;
    return true;
}

}  // namespace tavrel::devices
