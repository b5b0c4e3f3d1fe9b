/*
 * Builds and reads the JSON that carries a probe child's request and reply. replyFor keys each
 * target's details by its key. answerFor picks one key back out on the service side and tells a
 * missing entry from a mistyped one. parseDevices applies the size and count limits before it
 * hands each array element to the caller's reader.
 */
#include "devices/child/Reply.h"

#include <stdexcept>

namespace tavrel::devices::child {

using nlohmann::json;

// No indentation, non-ASCII text kept as UTF-8, and invalid bytes replaced instead of throwing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string replyFor(const std::vector<ProbeTarget>& targets) {
    json reply = json::object();
    for (const ProbeTarget& target : targets) {
        // A target still Unsupported that learnt nothing is left out, so the service reads it as
        // Silent.
        if (target.details.state == ProbeState::Unsupported && !target.details.hasAnything()) continue;
        reply[target.key] = target.details;
    }
    return compact(reply);
}

Answer answerFor(const std::string& reply, const std::string& key) {
    Answer answer;
    // Parsing with exceptions off turns invalid text into a discarded value, which fails the
    // object check and stays Silent.
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object()) return answer;
    const auto entry = parsed.find(key);
    if (entry == parsed.end() || !entry->is_object()) return answer;
    // Read into a fresh value: a mistyped member must not leave half an answer.
    try {
        DeviceDetails details;
        from_json(*entry, details);
        answer.details = std::move(details);
        answer.kind = Answer::Kind::Details;
    } catch (const json::exception&) {
        answer.kind = Answer::Kind::Malformed;
    }
    return answer;
}

std::optional<std::vector<ProbeTarget>> parseDevices(const std::string& text, size_t largest, size_t most,
                                                     const std::function<ProbeTarget(const nlohmann::json&)>& read) {
    // The size is checked before parsing, so an oversized text is never parsed at all.
    if (text.size() > largest) return std::nullopt;
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_array() || request.size() > most) return std::nullopt;
    std::vector<ProbeTarget> targets;
    for (const nlohmann::json& element : request) {
        if (!element.is_object()) throw std::invalid_argument("a device must be a JSON object");
        targets.push_back(read(element));
    }
    return targets;
}

}  // namespace tavrel::devices::child
