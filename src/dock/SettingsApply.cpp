// Settings changes: the plan a config makes, and the session sending it behind
// an unlock and in front of a listing that reads the settings back.
#include "dock/SettingsApply.h"

#include <stdexcept>

#include "dock/DockSession.h"
#include "service/core/Log.h"

namespace tavrel {

using nlohmann::json;

namespace settings {

namespace {

constexpr int64_t kMinIntervalSeconds = 1;
constexpr int64_t kMaxIntervalSeconds = 60;

std::string modeWord(const json& mode) { return mode == "charge_sync" ? "1" : "0"; }

void append(std::string& words, const std::string& word) {
    if (!words.empty()) words += ' ';
    words += word;
}

// A port number minus one, as the dock counts ports, without overflow at either end.
std::string dockPortText(const json& port) {
    if (port.is_number_unsigned()) {
        const auto value = port.get<uint64_t>();
        return value == 0 ? "-1" : std::to_string(value - 1);
    }
    const auto value = port.get<int64_t>();
    if (value > 0) return std::to_string(value - 1);
    return "-" + std::to_string(static_cast<uint64_t>(-(value + 1)) + 2);
}

bool hasControlBytes(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::optional<int64_t> intervalSeconds(const json& value) {
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<uint64_t>();
        if (seconds > static_cast<uint64_t>(kMaxIntervalSeconds)) return std::nullopt;
        return static_cast<int64_t>(seconds);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

}  // namespace

Plan plan(const json& given, const DockState& state) {
    static const json kEmpty = json::object();
    const json& config = given.is_object() ? given : kEmpty;
    const std::string& id = state.id();
    Plan plan;

    if (auto name = config.find("name"); name != config.end() && name->is_string()) {
        const std::string& text = name->get_ref<const std::string&>();
        if (hasControlBytes(text)) throw std::invalid_argument("name must not contain control characters");
        if (!text.empty() && text != state.setting("local_name"))
            plan.commands.push_back("settings_set local_name " + text);
    }

    std::string modes;
    if (auto list = config.find("portModes"); list != config.end() && list->is_array() && !list->empty()) {
        for (const auto& mode : *list)
            if (mode.is_string()) append(modes, modeWord(mode));
    } else if (auto mode = config.find("portMode"); mode != config.end() && mode->is_string()) {
        for (int32_t port = 0; port < state.board().ports; ++port) append(modes, modeWord(*mode));
    }
    if (!modes.empty()) {
        const std::string held = state.setting("sync_chrg");
        const auto heldWords = cli::splitWords(held);
        if (heldWords.empty()) {
            log::warn("Dock " + id + ": sync_chrg not written; the dock hasn't said what it holds");
        } else if (heldWords.size() != cli::splitWords(modes).size()) {
            throw std::invalid_argument("portModes needs one entry per port; this dock has " +
                                        std::to_string(heldWords.size()));
        } else if (cli::trim(held) != modes) {
            plan.commands.push_back("settings_set sync_chrg " + modes);
        }
    }

    if (auto map = config.find("portMap"); map != config.end() && map->is_array()) {
        std::string wanted;
        for (const auto& port : *map)
            if (port.is_number_integer()) append(wanted, dockPortText(port));
        if (!wanted.empty() && wanted != cli::trim(state.setting("remap_ports")))
            log::warn("Dock " + id + ": port mapping not written (" + wanted +
                      "); writing it is disabled while the firmware behaviour is confirmed");
    }

    if (auto interval = config.find("updateIntervalSeconds"); interval != config.end()) {
        const auto seconds = intervalSeconds(*interval);
        if (seconds && *seconds >= kMinIntervalSeconds && *seconds <= kMaxIntervalSeconds &&
            *seconds * 1000 != state.streamIntervalMs())
            plan.intervalMs = *seconds * 1000;
    }
    return plan;
}

}  // namespace settings

bool DockSession::applyConfig(const json& config, ConfigDone done) {
    if (!link_) return false;
    const settings::Plan plan = settings::plan(config, state_);

    // Whoever wrote "q" here, the dock needs its pause before the next command.
    bool quitStream = false;
    if (plan.intervalMs) {
        state_.setStreamIntervalMs(*plan.intervalMs);
        // The watchdog starts the stream again at the new interval.
        if (streaming_) {
            stopStream();
            quitStream = true;
        }
    }
    if (plan.commands.empty()) {
        // Before the caller answers its client, so the change is announced first.
        done(true, "");
        return true;
    }
    if (streaming_) {
        stopStream();
        quitStream = true;
    }

    queue_.clear();
    enqueue("settings_unlock", {}, 0);
    for (const auto& command : plan.commands) enqueue(command, {}, 0);
    enqueue(
        "settings_display",
        [this, done = std::move(done)](const std::vector<std::string>& lines) { settingsReadBack(lines, done); }, 0);
    if (quitStream) {
        settleTimer.arm(timing.settle, [this] { pump(); });
    } else {
        pump();
    }
    return true;
}

void DockSession::settingsReadBack(const std::vector<std::string>& lines, const ConfigDone& done) {
    // An echoing dock always sends the command back; only listed settings count as an answer.
    auto listed = cli::parseSettings(lines);
    if (listed.empty()) {
        startStream();
        done(false, "the dock did not answer");
        return;
    }
    state_.setSettings(std::move(listed));
    startStream();
    done(true, "");
}

}  // namespace tavrel
