#pragma once

#include <cstdint>
#include <libmtp.h>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceDetails.h"
#include "devices/child/Reply.h"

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

// The child's reply and the service's reading of it, as for every probe child.
using child::Answer;
using child::answerFor;
using child::replyFor;

// The sums over plausible storage entries (capacity above 0 and at most 10^14
// bytes, free space no more than capacity); nullopt when no capacity is left or
// the sum is beyond what a byte count holds.
std::optional<Storage> storageFrom(const LIBMTP_devicestorage_t* first);

// The charge in percent; nullopt when the maximum level is 0 or the current level
// above it (a percentage beyond 100 is a bad reading, not a full battery).
std::optional<Battery> batteryFrom(uint8_t maximum, uint8_t current);

}  // namespace tavrel::devices::mtp
