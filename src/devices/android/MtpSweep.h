#pragma once

#include <cstdint>
#include <libmtp.h>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceDetails.h"

// The texts and numbers of an MTP sweep: the request the service writes and the
// child reads, the reply the child writes, and what the child makes of libmtp's
// storage and battery readings. No state, no log, no I/O.
namespace tavrel::devices::mtp {

// The service's request for one device: a one-element array on one line.
std::string requestFor(const ProbeTarget& target);

// The most a sweep child takes: a request of more bytes, or of more devices, is
// refused whole (the service asks for one device at a time).
inline constexpr size_t kLargestRequest = 1024 * 1024;
inline constexpr size_t kMostRequestedDevices = 1000;

// The child's reading of a request: nullopt when the text is not a JSON array or
// is over the limits above. An element that is not an object, or a member of the
// wrong type or out of its field's range, throws.
std::optional<std::vector<ProbeTarget>> parseRequest(const std::string& text);

// The child's reply: every target that learnt something (or whose state moved
// on from "unsupported"), by key, later targets winning; compact, and any text
// that is not valid UTF-8 carries U+FFFD instead.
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

// The sums over plausible storage entries (capacity above 0 and at most 10^14
// bytes, free space no more than capacity); nullopt when no capacity is left or
// the sum is beyond what a byte count holds.
std::optional<Storage> storageFrom(const LIBMTP_devicestorage_t* first);

// The charge in percent; nullopt when the maximum level is 0 or the current level
// above it (a percentage beyond 100 is a bad reading, not a full battery).
std::optional<Battery> batteryFrom(uint8_t maximum, uint8_t current);

}  // namespace tavrel::devices::mtp
