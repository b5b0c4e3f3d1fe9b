#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "dock/DockState.h"

// The JSON views of a dock's state, computed afresh on each call; they change nothing.
namespace tavrel::views {

// A port's state letter as clients and the history see it: "standby", "charging",
// "charged" or "empty".
const char* portStateWord(char state);
// The name the config view gives the dock: its display name, else its model.
std::string configName(const DockState& state);

// The dock status object: readings, environment and one entry per port with a state.
nlohmann::json status(const DockState& state);
// The config view; address is the control port's device node.
nlohmann::json config(const DockState& state, const std::string& address);
// The firmware view, null until the dock has named its firmware; the update part is
// always idle here (AttachedDock lays a running or failed operation over it).
nlohmann::json firmware(const DockState& state);

}  // namespace tavrel::views
