#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dock/DockState.h"

namespace tavrel::settings {

// The longest name we write: one console line and one listing line carry it whole.
constexpr std::size_t kMaxNameBytes = 64;

// The settings a change may write.
inline const std::set<std::string> kWrittenKeys = {"local_name", "sync_chrg"};

// One setting a change writes, as "settings_set <key> <value>".
struct Write {
    std::string key;
    std::string value;
};

// The console line that writes it.
std::string command(const Write& write);

// What a client's config asks of a dock, measured against what the dock said it
// holds. Keys read: "name", "portModes" (or one "portMode" for all), "portMap"
// (compared, never written) and "updateIntervalSeconds"; others are ignored.
struct Plan {
    // "settings_set <key> <value>" lines, in the order they go out.
    std::vector<std::string> commands;
    // The same, as key and value, to check the read-back against.
    std::vector<Write> writes;
    // A new stream interval, when it differs from the current one.
    std::optional<int64_t> intervalMs;
};

// Builds the plan. A config that is not an object counts as an empty one.
// unsure: keys the dock may hold otherwise than it last listed (a change that wrote
// them was cut off, or is still under way): a value named for them is written even
// when it matches the listing, so the newest request is what the dock ends with.
// Throws std::invalid_argument, naming the member, before anything changes, for a
// config the dock can't take: a known member of the wrong type or out of range, a
// name too long or holding control bytes (they would end the console line and start
// another command), per-port modes that don't match its port count.
// Logs a warning when the modes can't be compared or a port map differs.
Plan plan(const nlohmann::json& config, const DockState& state, const std::set<std::string>& unsure = {});

// Whether the dock's listed value holds what was written.
bool took(const Write& write, const std::string& listed);

}  // namespace tavrel::settings
