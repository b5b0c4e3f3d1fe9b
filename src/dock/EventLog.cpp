/*
 * Keeps the events a dock streams. record drops repeats by a key of boot time, type and port,
 * stamps each new event with a wall-clock time derived from the dock's uptime, and appends it to
 * both the kept list and the queue that takeNew empties. noteUptime has to see each uptime so that
 * a restarted dock clears the remembered keys. seenOrder holds set iterators in arrival order, so
 * the oldest keys can be evicted once there are more than kMaxSeenKeys.
 */
#include "dock/EventLog.h"

#include <chrono>
#include <iterator>

#include "core/IsoTime.h"
#include "core/Text.h"

namespace tavrel {

namespace {

using text::low32;

// The wall-clock time of something the dock stamped `tm` seconds after boot, given
// that it has been up `uptime` seconds now. Dock values are arbitrary 64-bit
// numbers: anything that does not fit the clock gives no time.
std::optional<std::chrono::system_clock::time_point> wallClockOf(int64_t uptime, int64_t tm) {
    using namespace std::chrono;
    // Uptime 100 and tm 40 mean 60 seconds ago, that is now minus 60,000,000 µs. Each step is
    // checked, so an out-of-range dock value gives no time instead of a wrapped one.
    int64_t ago = 0;
    if (__builtin_sub_overflow(uptime, tm, &ago)) return std::nullopt;
    int64_t agoMicros = 0;
    if (__builtin_mul_overflow(ago, int64_t{1000000}, &agoMicros)) return std::nullopt;
    const int64_t nowMicros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t atMicros = 0;
    if (__builtin_sub_overflow(nowMicros, agoMicros, &atMicros)) return std::nullopt;
    // The clock counts finer than microseconds, so its range is narrower.
    constexpr auto lowest = duration_cast<microseconds>(system_clock::duration::min()).count();
    constexpr auto highest = duration_cast<microseconds>(system_clock::duration::max()).count();
    // The check comes before the conversion to the clock's duration, which could otherwise
    // overflow.
    if (atMicros < lowest || atMicros > highest) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(atMicros)));
}

}  // namespace

void EventLog::record(const cli::StreamRecord& record, std::optional<int64_t> uptimeSeconds) {
    const auto tm = record.integer("tm");
    const std::string type = record.text("type");
    if (!tm || type.empty()) return;
    const auto port = record.integer("port");
    Event event;
    event.sinceBootSeconds = static_cast<int64_t>(*tm);
    event.type = type;
    event.port = port ? low32(*port) : 0;

    // tm 120, type "x", port 3 give the key "120/x/3". A record without a port shares the key of
    // port 0.
    const std::string key =
        std::to_string(event.sinceBootSeconds) + "/" + event.type + "/" + std::to_string(event.port);
    const auto [seenAt, fresh] = seenEvents.insert(key);
    // A repeat returns here, before it touches the queues or the eviction order.
    if (!fresh) return;
    seenOrder.push_back(seenAt);
    // Erasing through the stored iterator is valid because a set keeps its other iterators across
    // inserts and erases.
    while (seenOrder.size() > kMaxSeenKeys) {
        seenEvents.erase(seenOrder.front());
        seenOrder.pop_front();
    }

    // The time comes from the uptime passed with this record, not from lastUptime. Without an
    // uptime, at stays empty.
    if (uptimeSeconds) event.at = wallClockOf(*uptimeSeconds, event.sinceBootSeconds);
    // The event is copied into recentEvents and moved into newEvents. Each queue is trimmed on its
    // own, so pending events beyond kMaxEvents are lost if takeNew is not called in time.
    recentEvents.push_back(event);
    newEvents.push_back(std::move(event));
    while (recentEvents.size() > kMaxEvents) recentEvents.pop_front();
    while (newEvents.size() > kMaxEvents) newEvents.pop_front();
}

void EventLog::noteUptime(std::optional<int64_t> uptimeSeconds) {
    if (!uptimeSeconds) return;
    // Only a drop in uptime counts as a restart: an equal uptime does not, and the first known
    // uptime only sets lastUptime.
    if (lastUptime && *uptimeSeconds < *lastUptime) {
        seenOrder.clear();
        seenEvents.clear();
    }
    lastUptime = uptimeSeconds;
}

std::vector<EventLog::Event> EventLog::takeNew() {
    // The events are moved out and then cleared, so each event is handed out by takeNew once.
    std::vector<Event> taken(std::make_move_iterator(newEvents.begin()), std::make_move_iterator(newEvents.end()));
    newEvents.clear();
    return taken;
}

nlohmann::json EventLog::all() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : recentEvents) list.push_back(toJson(event));
    return list;
}

nlohmann::json EventLog::toJson(const Event& event) {
    nlohmann::json object = nlohmann::json::object();
    object["type"] = event.type;
    object["port"] = event.port;
    object["sinceBootSeconds"] = event.sinceBootSeconds;
    object["at"] = event.at ? nlohmann::json(isoTime(*event.at)) : nlohmann::json(nullptr);
    return object;
}

}  // namespace tavrel
