// DockSession: an API client typing on the dock's console. For as long as the
// hold lasts the session steps aside: its own commands are dropped, the stream
// is stopped, what the dock sends is left to the client and nothing of the
// session's goes out.
#include "dock/DockSession.h"

#include <algorithm>

#include "core/Text.h"

namespace tavrel {

namespace {

using text::sequenceLength;

// Where an unfinished character at the end of text begins; text.size() when there is none.
std::size_t unfinishedTail(std::string_view text) {
    std::size_t at = text.size();
    // Back over at most three continuation bytes to the byte that began them.
    for (std::size_t back = 0; back < 4 && at > 0; ++back) {
        const auto byte = static_cast<unsigned char>(text[at - 1]);
        --at;
        if ((byte & 0xc0) != 0x80) {
            const std::size_t need = sequenceLength(byte);
            return need > text.size() - at ? at : text.size();
        }
    }
    return text.size();
}

}  // namespace

bool DockSession::writeFromClient(std::string data) {
    if (!link_) return false;
    // A new hold: what was cut off at the end of an earlier one belongs to nobody.
    if (!consoleActive()) utf8Carry_.clear();
    // The hold runs on from when the bytes have left for the port (writeToDock); until
    // then they are still on their way and the console stays the client's.
    consoleUntil_ = std::max(consoleUntil_, std::chrono::steady_clock::now() + timing.consoleHold);
    heldBack_ = true;
    abandonChange("a client wrote to the console");
    queue_.dropInFlight();
    queue_.clear();

    if (streaming_) {
        // The pause begins once the "q" has left (writeQuit arms the flush then).
        pendingConsole_ = std::move(data);
        stopStream();
        return true;
    }
    if (!pendingConsole_.empty()) {
        // Bytes still waiting for the pause after "q" keep their place in front.
        pendingConsole_ += data;
    } else if (quitsUnwritten_ > 0) {
        // Someone else's "q" still waits to be written; its pause comes after it.
        pendingConsole_ = std::move(data);
    } else if (queue_.quiet()) {
        // Someone else's "q" went out moments ago: the dock is still leaving stream mode.
        pendingConsole_ = std::move(data);
        const auto left = queue_.quietUntil() - std::chrono::steady_clock::now();
        settleTimer.arm(std::chrono::ceil<std::chrono::milliseconds>(left), [this] { flushConsole(); });
    } else {
        writeToDock(std::move(data));
    }
    return true;
}

void DockSession::flushConsole() {
    if (pendingConsole_.empty()) return;
    std::string bytes = std::move(pendingConsole_);
    pendingConsole_.clear();
    if (link_) writeToDock(std::move(bytes));
}

void DockSession::writeToDock(std::string bytes) {
    // A dock reading at its line rate takes a long write for many seconds, and answers
    // its last lines only then: the hold counts from when the last byte has left.
    ++clientWritesOut_;
    link_->write(std::move(bytes));
    whenWritten([this] {
        if (clientWritesOut_ > 0) --clientWritesOut_;
        consoleUntil_ = std::max(consoleUntil_, std::chrono::steady_clock::now() + timing.consoleHold);
    });
}

std::string DockSession::forClient(std::string_view bytes) {
    std::string text = std::move(utf8Carry_);
    utf8Carry_.clear();
    text.append(bytes);
    const std::size_t tail = unfinishedTail(text);
    utf8Carry_ = text.substr(tail);
    text.resize(tail);
    return text;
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
