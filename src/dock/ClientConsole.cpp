// DockSession: an API client typing on the dock's console. For as long as the
// hold lasts the session steps aside: its own commands are dropped, the stream
// is stopped, what the dock sends is left to the client and nothing of the
// session's goes out.
#include "dock/DockSession.h"

namespace tavrel {

bool DockSession::writeFromClient(std::string data) {
    if (!link_) return false;
    consoleUntil_ = std::chrono::steady_clock::now() + timing.consoleHold;
    heldBack_ = true;
    queue_.dropInFlight();
    queue_.clear();

    if (!streaming_) {
        // Bytes still waiting for the pause after "q" keep their place in front.
        if (!pendingConsole_.empty()) {
            pendingConsole_ += data;
        } else {
            link_->write(data);
        }
        return true;
    }
    stopStream();
    pendingConsole_ = std::move(data);
    settleTimer.arm(timing.settle, [this] { flushConsole(); });
    return true;
}

void DockSession::flushConsole() {
    if (pendingConsole_.empty()) return;
    std::string bytes = std::move(pendingConsole_);
    pendingConsole_.clear();
    if (link_) link_->write(bytes);
}

void DockSession::resumeAfterHold() {
    // Commands queued during the hold (a settings change) were kept back by it; the
    // watchdog would not start the stream past them, so they go now. Not during a
    // pause after "q": its end sends them.
    if (!heldBack_ || consoleActive() || settleTimer.pending()) return;
    heldBack_ = false;
    pump();
}

}  // namespace tavrel
