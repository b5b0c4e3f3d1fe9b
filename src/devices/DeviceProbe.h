#pragma once

#include <vector>

#include "devices/DeviceDetails.h"

namespace tavrel::devices {

// One kind of device the prober can ask (iOS, Android). A probe reports every
// failure in the target's details and lets no exception escape.
class DeviceProbe {
public:
    virtual ~DeviceProbe() = default;
    virtual const char* name() const = 0;
    // Whether the probe can work at all (its device library was found).
    virtual bool available() const = 0;
    // Asks every target it handles and writes the answer into its details; may
    // clear probed to put a target off; leaves targets it does not handle alone.
    virtual void probe(std::vector<ProbeTarget>& targets) = 0;
};

}  // namespace tavrel::devices
