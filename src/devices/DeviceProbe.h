#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "devices/DeviceDetails.h"

namespace tavrel::devices {

// One kind of device the prober can ask (iOS, Android). A probe reports every
// failure in the target's details and lets no exception escape.
class DeviceProbe {
public:
    // Told of a target the probe is done with, on the thread that runs probe.
    using Finished = std::function<void(const ProbeTarget&)>;

    virtual ~DeviceProbe() = default;
    virtual const char* name() const = 0;
    // Whether the probe can work at all (its device library was found).
    virtual bool available() const = 0;
    // Asks every target it handles and writes the answer into its details; may
    // clear probed to put a target off; leaves targets it does not handle alone.
    // Reports each target it handled through finished as soon as it is done with it.
    virtual void probe(std::vector<ProbeTarget>& targets) = 0;

    // Set by the prober before the first pass.
    void onFinished(Finished callback) { finishedCallback = std::move(callback); }

protected:
    void finished(const ProbeTarget& target) const {
        if (finishedCallback) finishedCallback(target);
    }

private:
    Finished finishedCallback;
};

}  // namespace tavrel::devices
