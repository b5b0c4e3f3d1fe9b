#include <nlohmann/json.hpp>
#include <stdexcept>

#include "devices/child/ChildMode.h"
#include "devices/child/Reply.h"
#include "devices/ios/IosProbe.h"
#include "devices/ios/IosProbeLibrary.h"

namespace tavrel::devices {
namespace {

using nlohmann::json;

// The most a child takes: a request of more bytes, or of more devices, is refused
// whole (the service asks for one device at a time).
constexpr size_t kLargestRequest = 64 * 1024;
constexpr size_t kMostRequestedDevices = 100;

std::string requestText(const json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

}  // namespace

std::string IosProbe::requestFor(const ProbeTarget& target) {
    const json device = {{"key", target.key}, {"vendorId", target.vendorId}, {"serialNumber", target.serialNumber}};
    return child::compact(json::array({device})) + "\n";
}

std::optional<std::vector<ProbeTarget>> IosProbe::parseRequest(const std::string& text) {
    return child::parseDevices(text, kLargestRequest, kMostRequestedDevices, [](const json& element) {
        ProbeTarget target;
        target.key = requestText(element, "key");
        target.vendorId = requestText(element, "vendorId");
        target.serialNumber = requestText(element, "serialNumber");
        return target;
    });
}

int IosProbe::runChild() {
    child::ChildMode mode;
    if (!mode.ready()) return 2;
    // Any failure is status 2: 127 would tell the service the child can't run at all.
    try {
        const auto request = mode.readRequest(kLargestRequest);
        auto targets = request ? parseRequest(*request) : std::nullopt;
        if (!targets) return 2;
        const auto library = loadLibrary(LibraryNames{});
        ask(*library, *targets);
        mode.reply(child::replyFor(*targets));
        return 0;
    } catch (...) {
        return 2;
    }
}

}  // namespace tavrel::devices
