#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dock/Cli.h"

namespace tavrel {

// The events a dock streams ("T" records): each one kept once per boot of the dock, the
// latest kMaxEvents of them, and those not yet taken by the publication tick.
class EventLog {
public:
    struct Event {
        int64_t sinceBootSeconds = 0;
        std::string type;
        int32_t port = 0;
        // The wall-clock time; none while the dock's uptime is unknown.
        std::optional<std::chrono::system_clock::time_point> at;
    };

    // Most events kept, and most held for the next tick.
    static constexpr std::size_t kMaxEvents = 200;
    // Most event keys remembered. A dock repeats only its recent events, so the key of an
    // event this many distinct events ago cannot come back; the oldest go first.
    static constexpr std::size_t kMaxSeenKeys = 20 * kMaxEvents;

    // A "T" record. One without a time or a type, or seen before, is dropped. The
    // wall-clock time comes from the dock's uptime, when it is known.
    void record(const cli::StreamRecord& record, std::optional<int64_t> uptimeSeconds);
    // The uptime of each board record. An uptime lower than the last one is a dock that
    // started again: the times of its new events are counted afresh, so the keys of the
    // earlier boot must not hide them.
    void noteUptime(std::optional<int64_t> uptimeSeconds);
    // The events recorded since the last call, oldest first.
    std::vector<Event> takeNew();
    // The kept events as a JSON array, oldest first.
    nlohmann::json all() const;
    static nlohmann::json toJson(const Event& event);

    const std::deque<Event>& recent() const { return recentEvents; }
    const std::deque<Event>& pending() const { return newEvents; }
    // "<sinceBootSeconds>/<type>/<port>" of the events recorded, the latest kMaxSeenKeys.
    const std::set<std::string>& seen() const { return seenEvents; }

private:
    std::deque<Event> recentEvents;
    std::deque<Event> newEvents;
    std::set<std::string> seenEvents;
    // The keys of seenEvents in the order they came, oldest first.
    std::deque<std::set<std::string>::const_iterator> seenOrder;
    std::optional<int64_t> lastUptime;
};

}  // namespace tavrel
