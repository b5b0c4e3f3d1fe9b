#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceDetails.h"
#include "devices/DeviceProbe.h"

namespace tavrel::devices {

// Asks the phones and tablets on the docks' ports about themselves, on a thread of
// its own so that no device library ever blocks the event loop. Keeps each device's
// last answer and posts the change callback to the loop when an answer changed.
// No probe ever runs with the lock held: the loop thread waits at most for a map
// operation, never for a device.
class DeviceProber {
public:
    using Clock = std::chrono::steady_clock;

    struct Timings {
        std::chrono::milliseconds firstAsk{2000};       // after the track that added a device
        std::chrono::milliseconds answered{30000};      // after an answer or a put-off
        std::chrono::milliseconds unsupported{120000};  // after a pass no probe answered
        std::chrono::milliseconds wake{1000};           // the worker looks for due devices
    };

    // Test settings; an empty function means the real one (steady clock; the iOS
    // and Android probes).
    struct Options {
        Timings timings;
        std::function<Clock::time_point()> now;
        std::function<std::vector<std::unique_ptr<DeviceProbe>>()> makeProbes;
    };

    explicit DeviceProber(asio::io_context& io);
    DeviceProber(asio::io_context& io, Options options);
    ~DeviceProber();
    DeviceProber(const DeviceProber&) = delete;
    DeviceProber& operator=(const DeviceProber&) = delete;

    // Starts the worker; called at most once. A failure to create the thread
    // leaves as std::system_error.
    void start(std::function<void()> onChanged);
    // Ends the worker after the pass in progress; returns at once when not running.
    void stop();

    // Replaces the set of tracked devices; a known device (same key and identity)
    // keeps its answer and its schedule.
    void track(std::vector<ProbeTarget> targets);
    // The last stored answer for the device with that key, if any.
    std::optional<DeviceDetails> detailsFor(const std::string& key) const;

    // vendorId:productId:serialNumber:product; tells whether the device at a USB
    // position is still the same one.
    static std::string identityOf(const ProbeTarget& target);

private:
    struct Tracked {
        ProbeTarget target;
        std::string identity;
        std::optional<DeviceDetails> details;
        nlohmann::json lastJson;  // of the stored answer; null while there is none
        Clock::time_point due;
    };

    void run();
    std::vector<ProbeTarget> collectDue(Clock::time_point now);
    void store(std::vector<ProbeTarget>& results);
    Clock::time_point now() const;
    void postChange();

    asio::io_context& io;
    Options options;
    std::function<void()> onChanged;
    std::vector<std::unique_ptr<DeviceProbe>> probes;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Tracked> tracked;
    std::thread worker;
    bool running = false;
};

}  // namespace tavrel::devices
