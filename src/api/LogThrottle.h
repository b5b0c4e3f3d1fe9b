#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavrel::api {

// For a failure that may repeat many times a second: the first is logged, then
// at most one line per interval while they go on; the ones between are counted.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval) : interval(interval) {}

    // nullopt: leave this one out of the log. Otherwise log it; the value is how
    // many were left out since the last line.
    std::optional<std::uint64_t> admit(Clock::time_point now) {
        if (logged && now - lastLogged < interval) {
            ++heldBack;
            return std::nullopt;
        }
        logged = true;
        lastLogged = now;
        return std::exchange(heldBack, 0);
    }

private:
    Clock::duration interval;
    Clock::time_point lastLogged{};
    bool logged = false;
    std::uint64_t heldBack = 0;
};

}  // namespace tavrel::api
