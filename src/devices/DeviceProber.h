#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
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
        std::chrono::milliseconds stopWait{2000};       // how long stop waits for a pass to end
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
    // A pass that does not end within stopWait (a device library that never
    // returns) is left behind: the worker is detached, keeps what it uses alive by
    // itself, and never reaches the loop again.
    void stop();

    // Replaces the set of tracked devices; a known device (same key and identity)
    // keeps its answer and its schedule. scannedAt is when the scan the targets come
    // from began (the time of the call when not given): a claimed interface seen by a
    // scan that overlaps one of our own passes on that device may be our own sweep's,
    // and the device keeps the claim it had.
    void track(std::vector<ProbeTarget> targets, std::optional<Clock::time_point> scannedAt = std::nullopt);
    // The last stored answer for the device with that key, if any.
    std::optional<DeviceDetails> detailsFor(const std::string& key) const;

    // vendorId:productId:serialNumber:product; tells whether the device at a USB
    // position is still the same one.
    static std::string identityOf(const ProbeTarget& target);

private:
    // Everything the worker touches; it holds its own reference, so a worker left
    // behind by stop never finds any of it destroyed.
    struct State;

    std::shared_ptr<State> state;
    std::thread worker;
};

}  // namespace tavrel::devices
