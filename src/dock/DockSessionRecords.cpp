// DockSession: stream records into dock state, and the dock's events.
#include "dock/DockSession.h"

#include <limits>

#include "dock/IsoTime.h"
#include "service/core/Log.h"

namespace tavrel {

namespace {

// Keeps the low 32 bits as a signed value. For example, 4294967297 becomes 1 and 4294967295
// becomes -1.
int32_t low32(long value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

std::optional<int64_t> asInt64(std::optional<long> value) {
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
}

// The wall-clock time of something the dock stamped `tm` seconds after boot, given
// that it has been up `uptime` seconds now. Dock values are arbitrary 64-bit
// numbers: anything that does not fit the clock gives no time.
std::optional<std::chrono::system_clock::time_point> wallClockOf(int64_t uptime, int64_t tm) {
    using namespace std::chrono;
    int64_t ago = 0;
    // A stamp later than the uptime gives a negative ago, which is a time in the future. For
    // example, uptime 100 and tm 40 give 60 s ago, that is 60000000 µs before now.
    if (__builtin_sub_overflow(uptime, tm, &ago)) return std::nullopt;
    int64_t agoMicros = 0;
    if (__builtin_mul_overflow(ago, int64_t{1000000}, &agoMicros)) return std::nullopt;
    const int64_t nowMicros =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t atMicros = 0;
    if (__builtin_sub_overflow(nowMicros, agoMicros, &atMicros)) return std::nullopt;
    // The clock counts finer than microseconds, so its range is narrower.
    constexpr auto lowest = duration_cast<microseconds>(system_clock::duration::min()).count();
    constexpr auto highest = duration_cast<microseconds>(system_clock::duration::max()).count();
    if (atMicros < lowest || atMicros > highest) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(atMicros)));
}

}  // namespace

// Returns true when the line parsed as a stream record, so it is not part of a command reply. A
// refusal line turns streaming off but still returns false, so a waiting command gets it as a
// reply line.
bool DockSession::handleStreamLine(const std::string& line) {
    const auto parsed = cli::parseStreamLine(line);
    if (!parsed) {
        if (line.compare(0, 2, "*E") == 0 || line.find("is not valid") != std::string::npos) {
            log::warn("Dock " + id + ": stream refused (" + cli::trim(line) + ")");
            streaming = false;
        }
        return false;
    }
    const cli::StreamRecord& record = *parsed;
    switch (record.type) {
    // Every reading is replaced. A field the record lacks leaves an empty optional or an empty
    // string, not the old value.
    case 'B':
        uptimeSeconds = asInt64(record.integer("uptime"));
        busVoltageV = record.number("v5");
        busVoltageMinV = record.number("v5min");
        busVoltageMaxV = record.number("v5max");
        busVoltageFlags = record.text("v5flags");
        temperatureC = record.number("t");
        temperatureMinC = record.number("tmin");
        temperatureMaxC = record.number("tmax");
        temperatureFlags = record.text("tflags");
        hostAttached = record.text("host") == "1";
        break;
    // The capabilities merge: only fields the record has overwrite, and the entry is made on the
    // port's first C record.
    case 'C': {
        const auto port = cli::toLong(record.subject);
        if (!port) break;
        PortCaps& caps = portCaps[low32(*port)];
        if (record.fields.count("pd")) caps.powerDelivery = record.text("pd") != "0";
        if (auto watts = record.number("maxw")) caps.maxPowerW = *watts;
        if (auto map = record.integer("map")) caps.map = low32(*map);
        break;
    }
    // The port state is replaced as a whole. A missing st gives '.', and a missing ma gives 0 A;
    // for example, ma 1500 gives 1.5 A.
    case 'P': {
        const auto port = cli::toLong(record.subject);
        if (!port) break;
        PortState& state = portStates[low32(*port)];
        const std::string st = record.text("st");
        state.state = st.empty() ? '.' : st[0];
        const auto milliamps = record.number("ma");
        state.currentA = milliamps ? *milliamps / 1000.0 : 0.0;
        state.energyWh = record.number("wh");
        state.sessionSeconds = asInt64(record.integer("tatt"));
        state.finishedSeconds = asInt64(record.integer("tful"));
        break;
    }
    case 'T':
        recordEvent(record);
        break;
    case 'V':
        model = record.text("model");
        hardwareId = record.text("hwid");
        serialNumber = record.text("sn");
        firmwareVersion = record.text("fw");
        bootloaderVersion = record.text("boot");
        // Only the first V record while named is false logs the identity. Later ones just update
        // the fields.
        if (!named) {
            log::info("Dock " + id + ": " + model + " firmware " + firmwareVersion + " serial " +
                      serialNumber + ", " + record.text("ports") + " ports");
            named = true;
        }
        break;
    default:  // 'E': accepted, nothing to keep
        break;
    }
    return true;
}

// An event needs both tm and type, and its port defaults to 0. The key of boot seconds, type and
// port makes a record the stream repeats count only once.
void DockSession::recordEvent(const cli::StreamRecord& record) {
    const auto tm = record.integer("tm");
    const std::string type = record.text("type");
    if (!tm || type.empty()) return;
    const auto port = record.integer("port");
    Event event;
    event.sinceBootSeconds = static_cast<int64_t>(*tm);
    event.type = type;
    event.port = port ? low32(*port) : 0;

    const std::string key =
        std::to_string(event.sinceBootSeconds) + "/" + event.type + "/" + std::to_string(event.port);
    if (!seenEvents.insert(key).second) return;

    // The wall-clock time stays empty when no B record gave an uptime or the result falls outside
    // the clock's range; eventJson then writes null.
    if (uptimeSeconds) {
        if (auto at = wallClockOf(*uptimeSeconds, event.sinceBootSeconds)) event.at = isoTime(*at);
    }
    // Both lists get the event: recentEvents feeds events(), and newEvents is drained by
    // takeNewEvents. Each keeps at most kMaxEvents and drops the oldest first.
    recentEvents.push_back(event);
    newEvents.push_back(std::move(event));
    while (recentEvents.size() > kMaxEvents) recentEvents.pop_front();
    while (newEvents.size() > kMaxEvents) newEvents.pop_front();
}

// Each event is handed out once: the list is converted and then cleared.
std::vector<nlohmann::json> DockSession::takeNewEvents() {
    std::vector<nlohmann::json> taken;
    taken.reserve(newEvents.size());
    for (const auto& event : newEvents) taken.push_back(eventJson(event));
    newEvents.clear();
    return taken;
}

nlohmann::json DockSession::events() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : recentEvents) list.push_back(eventJson(event));
    return list;
}

nlohmann::json DockSession::eventJson(const Event& event) const {
    nlohmann::json object = nlohmann::json::object();
    object["type"] = event.type;
    object["port"] = event.port;
    object["sinceBootSeconds"] = event.sinceBootSeconds;
    object["at"] = event.at.empty() ? nlohmann::json(nullptr) : nlohmann::json(event.at);
    return object;
}

}  // namespace tavrel
