#include "dock/GuardedTimer.h"

namespace tavrel {

GuardedTimer::GuardedTimer(asio::io_context& io) : timer(io), alive(std::make_shared<char>(0)) {}

GuardedTimer::~GuardedTimer() {
    // Completions already queued see the token gone and leave everything alone.
    alive.reset();
}

void GuardedTimer::arm(std::chrono::milliseconds after, std::function<void()> step) {
    const uint64_t mine = ++generation;
    armed = true;
    timer.expires_after(after);
    std::weak_ptr<char> token = alive;
    timer.async_wait([this, token, mine, step = std::move(step)](const std::error_code& ec) {
        if (ec || token.expired()) return;
        // A wait that had expired before it was cancelled or re-armed still completes
        // without an error; the generation tells it apart.
        if (generation != mine) return;
        armed = false;
        step();
    });
}

void GuardedTimer::disarm() {
    ++generation;
    armed = false;
    timer.cancel();
}

}  // namespace tavrel
