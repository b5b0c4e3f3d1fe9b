#include "devices/DeviceProber.h"

#include <asio/post.hpp>

#include "devices/AndroidProbe.h"
#include "devices/IosProbe.h"
#include "service/core/Log.h"

namespace tavrel::devices {

namespace {

std::vector<std::unique_ptr<DeviceProbe>> defaultProbes() {
    std::vector<std::unique_ptr<DeviceProbe>> probes;
    probes.push_back(std::make_unique<IosProbe>());
    // After the iOS probe, so that it sees which devices that one answered for.
    probes.push_back(std::make_unique<AndroidProbe>());
    return probes;
}

}  // namespace

DeviceProber::DeviceProber(asio::io_context& io) : DeviceProber(io, Options{}) {}

DeviceProber::DeviceProber(asio::io_context& io, Options options) : io(io), options(std::move(options)) {
    if (!this->options.makeProbes) this->options.makeProbes = defaultProbes;
}

DeviceProber::~DeviceProber() { stop(); }

DeviceProber::Clock::time_point DeviceProber::now() const { return options.now ? options.now() : Clock::now(); }

std::string DeviceProber::identityOf(const ProbeTarget& target) {
    return target.vendorId + ":" + target.productId + ":" + target.serialNumber + ":" + target.product;
}

void DeviceProber::start(std::function<void()> callback) {
    onChanged = std::move(callback);
    // Set before the thread exists, so the worker never sees it unset.
    running = true;
    worker = std::thread([this] { run(); });
}

void DeviceProber::stop() {
    {
        std::lock_guard lock(mutex);
        if (!running) return;
        running = false;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
}

void DeviceProber::track(std::vector<ProbeTarget> targets) {
    bool added = false;
    bool lostAnswer = false;
    {
        std::lock_guard lock(mutex);
        const auto time = now();
        std::map<std::string, Tracked> next;
        for (auto& target : targets) {
            if (next.count(target.key)) continue;  // the first target with a key wins
            std::string identity = identityOf(target);
            auto old = tracked.find(target.key);
            if (old != tracked.end() && old->second.identity == identity) {
                Tracked kept = std::move(old->second);
                kept.target = std::move(target);
                tracked.erase(old);
                next.emplace(kept.target.key, std::move(kept));
                continue;
            }
            std::string key = target.key;
            next.emplace(key, Tracked{std::move(target), std::move(identity), std::nullopt, nullptr,
                                      time + options.timings.firstAsk});
            added = true;
        }
        // What is left went away or was replaced by another device at the same key.
        for (const auto& [key, entry] : tracked) lostAnswer = lostAnswer || entry.details.has_value();
        lostAnswer = lostAnswer && running;  // after stop, nobody is to be told
        tracked = std::move(next);
    }
    if (added) wake.notify_all();
    // The port views still show the answer that just went; refresh them now rather
    // than at the next change of some other device.
    if (lostAnswer) postChange();
}

std::optional<DeviceDetails> DeviceProber::detailsFor(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = tracked.find(key);
    if (it == tracked.end()) return std::nullopt;
    return it->second.details;
}

void DeviceProber::postChange() {
    if (onChanged) asio::post(io, onChanged);
}

void DeviceProber::run() {
    probes = options.makeProbes();
    std::unique_lock lock(mutex);
    while (running) {
        wake.wait_for(lock, options.timings.wake);
        if (!running) return;
        lock.unlock();
        auto due = collectDue(now());
        if (!due.empty()) {
            log::debug("Probing " + std::to_string(due.size()) + " device(s)");
            for (auto& probe : probes) {
                if (probe->available()) probe->probe(due);
            }
            store(due);
        }
        lock.lock();
    }
}

std::vector<ProbeTarget> DeviceProber::collectDue(Clock::time_point time) {
    std::lock_guard lock(mutex);
    std::vector<ProbeTarget> due;
    for (const auto& [key, entry] : tracked) {
        if (entry.due <= time) due.push_back(entry.target);
    }
    return due;
}

void DeviceProber::store(std::vector<ProbeTarget>& results) {
    bool changed = false;
    {
        std::lock_guard lock(mutex);
        const auto time = now();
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
            nlohmann::json json = answered ? nlohmann::json(result.details) : nlohmann::json(nullptr);
            if (json != entry.lastJson) {
                entry.lastJson = std::move(json);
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
    }
    if (changed) postChange();
}

}  // namespace tavrel::devices
