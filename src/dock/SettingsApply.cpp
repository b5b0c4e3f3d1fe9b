// Settings changes: the plan a config makes against what the dock said it holds.
#include "dock/SettingsApply.h"

#include <algorithm>
#include <stdexcept>

#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

using nlohmann::json;

namespace settings {

namespace {

// Bounds for updateIntervalSeconds; check refuses anything outside them, so plan can multiply by
// 1000 without overflow.
constexpr int64_t kMinIntervalSeconds = 1;
constexpr int64_t kMaxIntervalSeconds = 60;

const char* const kModeWords = "\"charge\" or \"charge_sync\"";

bool isMode(const json& mode) { return mode.is_string() && (mode == "charge" || mode == "charge_sync"); }

// Only called on values isMode accepted: "charge_sync" becomes "1" and "charge" becomes "0".
std::string modeWord(const json& mode) { return mode == "charge_sync" ? "1" : "0"; }

// Joins words with single spaces, so the result never starts or ends with a space.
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
    // Signed values above 0 just drop by one. For 0 or below, the magnitude is built in unsigned
    // arithmetic: -3 gives "-4", 0 wraps round to "-1", and the lowest int64 does not overflow.
    const auto value = port.get<int64_t>();
    if (value > 0) return std::to_string(value - 1);
    return "-" + std::to_string(static_cast<uint64_t>(-(value + 1)) + 2);
}

bool hasControlBytes(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Unsigned values above the maximum are refused here, because casting a huge one to int64 could
// make it negative. Signed values come back unchanged for the caller's range check. Floats and
// other types give nullopt.
std::optional<int64_t> intervalSeconds(const json& value) {
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<uint64_t>();
        if (seconds > static_cast<uint64_t>(kMaxIntervalSeconds)) return std::nullopt;
        return static_cast<int64_t>(seconds);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

const json* member(const json& config, const char* key) {
    auto found = config.find(key);
    return found == config.end() ? nullptr : &*found;
}

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

// Every known member holds a value the dock can take, or the whole config is refused:
// a value quietly dropped or bent into another would be reported as saved.
void check(const json& config) {
    if (const json* name = member(config, "name")) {
        if (!name->is_string()) refuse("name must be a string");
        const std::string& text = name->get_ref<const std::string&>();
        if (hasControlBytes(text)) refuse("name must not contain control characters");
        if (text.size() > kMaxNameBytes)
            refuse("name must be at most " + std::to_string(kMaxNameBytes) + " bytes long");
    }
    if (const json* modes = member(config, "portModes")) {
        if (!modes->is_array() || !std::all_of(modes->begin(), modes->end(), isMode))
            refuse(std::string("portModes must be an array of ") + kModeWords);
    }
    if (const json* mode = member(config, "portMode")) {
        if (!isMode(*mode)) refuse(std::string("portMode must be ") + kModeWords);
    }
    if (const json* map = member(config, "portMap")) {
        if (!map->is_array() ||
            !std::all_of(map->begin(), map->end(), [](const json& port) { return port.is_number_integer(); }))
            refuse("portMap must be an array of port numbers");
    }
    if (const json* interval = member(config, "updateIntervalSeconds")) {
        const auto seconds = intervalSeconds(*interval);
        if (!seconds || *seconds < kMinIntervalSeconds || *seconds > kMaxIntervalSeconds)
            refuse("updateIntervalSeconds must be an integer from " + std::to_string(kMinIntervalSeconds) + " to " +
                   std::to_string(kMaxIntervalSeconds));
    }
}

// The command text is taken before the write is moved, so commands[i] and writes[i] always
// describe the same setting.
void add(Plan& plan, std::string key, std::string value) {
    Write write{std::move(key), std::move(value)};
    plan.commands.push_back(command(write));
    plan.writes.push_back(std::move(write));
}

}  // namespace

Plan plan(const json& given, const DockState& state, const std::set<std::string>& unsure) {
    static const json kEmpty = json::object();
    const json& config = given.is_object() ? given : kEmpty;
    const std::string id = text::printable(state.id());
    // Validation comes first. The later get_ref, modeWord and dereference of intervalSeconds rely
    // on it having passed.
    check(config);
    Plan plan;

    if (const json* name = member(config, "name")) {
        const std::string& text = name->get_ref<const std::string&>();
        // An empty name passes check but is never written. A name equal to the dock's listing is
        // skipped unless local_name is in unsure.
        if (!text.empty() && (text != state.setting("local_name") || unsure.count("local_name") != 0))
            add(plan, "local_name", text);
    }

    std::string modes;
    // A non-empty portModes wins. An empty one falls through to portMode, which is repeated once
    // per board port: "charge_sync" on 3 ports gives "1 1 1".
    if (const json* list = member(config, "portModes"); list != nullptr && !list->empty()) {
        for (const auto& mode : *list) append(modes, modeWord(mode));
    } else if (const json* mode = member(config, "portMode")) {
        for (int32_t port = 0; port < state.board().ports; ++port) append(modes, modeWord(*mode));
    }
    if (!modes.empty()) {
        const std::string held = state.setting("sync_chrg");
        const auto heldWords = cli::splitWords(held);
        if (heldWords.empty()) {
            log::warn("Dock " + id + ": sync_chrg not written; the dock hasn't said what it holds");
        } else if (heldWords.size() != cli::splitWords(modes).size()) {
            refuse("portModes needs one entry per port; this dock has " + std::to_string(heldWords.size()));
        } else if (cli::trim(held) != modes || unsure.count("sync_chrg") != 0) {
            add(plan, "sync_chrg", modes);
        }
    }

    if (const json* map = member(config, "portMap")) {
        std::string wanted;
        for (const auto& port : *map) append(wanted, dockPortText(port));
        // The map is only compared and reported, never put in the plan. An empty portMap builds no
        // text and logs nothing.
        if (!wanted.empty() && wanted != cli::trim(state.setting("remap_ports")))
            log::warn("Dock " + id + ": port mapping not written (" + wanted +
                      "); writing it is disabled while the firmware behaviour is confirmed");
    }

    if (const json* interval = member(config, "updateIntervalSeconds")) {
        // check accepted this value, so it is 1 to 60 and the multiply cannot overflow; 5 seconds
        // is compared as 5000 ms.
        const int64_t seconds = *intervalSeconds(*interval);
        if (seconds * 1000 != state.streamIntervalMs()) plan.intervalMs = seconds * 1000;
    }
    return plan;
}

std::string command(const Write& write) { return "settings_set " + write.key + " " + write.value; }

bool took(const Write& write, const std::string& listed) {
    // The dock lists a mode list with its own spacing; a name exactly as it holds it.
    if (write.key == "sync_chrg") return cli::splitWords(write.value) == cli::splitWords(listed);
    return cli::trim(write.value) == cli::trim(listed);
}

}  // namespace settings

}  // namespace tavrel
