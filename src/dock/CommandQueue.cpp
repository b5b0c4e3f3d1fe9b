#include "dock/CommandQueue.h"

#include "service/core/Log.h"
#include "dock/Cli.h"

namespace tavrel {

CommandQueue::CommandQueue(asio::io_context& io, std::string id, std::chrono::milliseconds replyTimeout,
                           std::chrono::milliseconds retryPause, Hooks hooks)
    : id(std::move(id)), replyTimeout(replyTimeout), retryPause(retryPause), hooks(std::move(hooks)),
      replyTimer(io), retryTimer(io), alive(std::make_shared<char>(0)) {}

CommandQueue::~CommandQueue() { alive.reset(); }

void CommandQueue::push(Command command) { queue.push_back(std::move(command)); }

void CommandQueue::pushFront(Command command) { queue.push_front(std::move(command)); }

void CommandQueue::pump() {
    if (!hooks.linked() || current || queue.empty()) return;
    if (hooks.held()) return;
    current = std::move(queue.front());
    queue.pop_front();
    lines.clear();
    hooks.write(current->text + "\r\n");
    replyTimer.arm(replyTimeout, [this] { onTimeout(); });
}

void CommandQueue::onData(std::string_view bytes) {
    if (hooks.held()) return;

    std::size_t from = 0;
    if (discardingLine) {
        // Still inside a line that grew past the limit: drop up to its line feed.
        const auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) return;
        discardingLine = false;
        from = lf + 1;
    }
    rxBuffer.append(bytes.substr(from));

    std::size_t start = 0;
    std::weak_ptr<char> token = alive;
    for (;;) {
        const auto lf = rxBuffer.find('\n', start);
        if (lf == std::string::npos) break;
        std::string line = rxBuffer.substr(start, lf - start);
        start = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Keep the buffer consistent before anything the line triggers runs.
        rxBuffer.erase(0, start);
        start = 0;
        hooks.line(line);
        if (token.expired()) return;
    }

    const std::string rest = cli::trim(rxBuffer);
    if (rest == ">>") {
        rxBuffer.clear();
        completeReply();
        return;
    }
    if (rxBuffer.compare(0, 2, ">>") == 0) {
        rxBuffer.erase(0, 2);
        completeReply();
        return;
    }
    if (rxBuffer.size() > kMaxLineBytes) {
        log::warn("Dock " + id + ": dropped a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        rxBuffer.clear();
        rxBuffer.shrink_to_fit();
        discardingLine = true;
    }
}

void CommandQueue::addReplyLine(std::string line) { lines.push_back(std::move(line)); }

void CommandQueue::completeReply() {
    timeouts = 0;
    if (!current) {
        lines.clear();
        return;
    }
    replyTimer.disarm();
    Command command = std::move(*current);
    current.reset();
    std::vector<std::string> reply = std::move(lines);
    lines.clear();
    if (command.onReply) {
        std::weak_ptr<char> token = alive;
        command.onReply(reply);
        if (token.expired()) return;
    }
    pump();
}

void CommandQueue::onTimeout() {
    ++timeouts;
    if (!current) return;
    log::warn("Dock " + id + ": no reply to '" + current->text + "'");
    Command command = std::move(*current);
    current.reset();
    lines.clear();
    if (command.retries >= 1) {
        --command.retries;
        queue.push_front(std::move(command));
        rxBuffer.clear();
        discardingLine = false;
        retryTimer.arm(retryPause, [this] { pump(); });
        return;
    }
    pump();
}

void CommandQueue::clear() { queue.clear(); }

void CommandQueue::dropInFlight() {
    if (current) {
        current.reset();
        replyTimer.disarm();
    }
    lines.clear();
}

void CommandQueue::dropBuffered() {
    rxBuffer.clear();
    discardingLine = false;
}

void CommandQueue::stop() {
    replyTimer.disarm();
    retryTimer.disarm();
    queue.clear();
    current.reset();
    lines.clear();
}

}  // namespace tavrel
