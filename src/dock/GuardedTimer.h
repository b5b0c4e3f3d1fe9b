#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace tavrel {

// A steady timer whose step runs only while this timer lives and only when no
// later arm or disarm happened in between: asio cannot take back a completion
// that is already queued. Owned by the object whose step it runs, so the step
// never reaches something gone.
class GuardedTimer {
public:
    explicit GuardedTimer(asio::io_context& io);
    ~GuardedTimer();

    GuardedTimer(const GuardedTimer&) = delete;
    GuardedTimer& operator=(const GuardedTimer&) = delete;

    // Runs step once, `after` from now; an earlier arm that has not run yet never will.
    void arm(std::chrono::milliseconds after, std::function<void()> step);
    void disarm();
    // A step is armed and has not run yet.
    bool pending() const { return armed; }

private:
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool armed = false;
    std::shared_ptr<char> alive;
};

}  // namespace tavrel
