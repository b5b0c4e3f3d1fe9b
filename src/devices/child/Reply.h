#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceDetails.h"

// The reply of a probe child, as the child writes it and the service reads it
// back: one JSON object naming each device by its key. No state, no log, no I/O.
namespace tavrel::devices::child {

// Every target that learnt something (or whose state moved on from
// "unsupported"), by key, later targets winning; compact, and any text that is not
// valid UTF-8 carries U+FFFD instead.
std::string replyFor(const std::vector<ProbeTarget>& targets);

// What the service reads back for one device.
struct Answer {
    enum class Kind {
        Silent,     // no JSON object, or nothing about this device
        Details,    // details holds the device's answer
        Malformed,  // the device's entry holds a value of the wrong type
    };
    Kind kind = Kind::Silent;
    DeviceDetails details;
};
Answer answerFor(const std::string& reply, const std::string& key);

// The devices of a child's request: nullopt when the text is over `largest` bytes,
// not a JSON array, or names more than `most` devices; an element that is not an
// object, or that `read` refuses, throws std::invalid_argument.
std::optional<std::vector<ProbeTarget>> parseDevices(const std::string& text, size_t largest, size_t most,
                                                     const std::function<ProbeTarget(const nlohmann::json&)>& read);

// Compact, keys in byte order; a text that is not UTF-8 cannot stop a reply.
std::string compact(const nlohmann::json& value);

}  // namespace tavrel::devices::child
