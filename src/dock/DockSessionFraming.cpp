// DockSession: the command queue, the ">>" prompt framing, reply time-outs and retries.
#include "dock/DockSession.h"

#include "service/core/Log.h"

namespace tavrel {

void DockSession::enqueue(std::string text,
                          std::function<void(const std::vector<std::string>&)> onReply,
                          int retries) {
    queue.push_back(Command{std::move(text), std::move(onReply), retries});
}

// Sends the head of the queue only when a link exists, no command is waiting for its reply and the
// console is not in use. Otherwise it does nothing, and a later pump has to start the command. Any
// reply lines left from before are cleared, the text goes out with CRLF, and the reply timer is
// disarmed before it is armed again.
void DockSession::pump() {
    if (!link || current || queue.empty()) return;
    if (consoleActive()) return;
    current = std::move(queue.front());
    queue.pop_front();
    replyLines.clear();
    link->write(current->text + "\r\n");
    disarm(replyTimer, replyGeneration);
    arm(replyTimer, replyGeneration, timing.replyTimeout, &DockSession::onTimeout);
}

// Cuts the incoming bytes into lines, which go to handleLine one at a time. A ">>" prompt left
// after the last line feed ends the current reply.
void DockSession::onData(std::string_view bytes) {
    if (consoleActive()) return;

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
    // The token expires when something a line triggered destroyed the session; the loop then
    // returns without touching any member.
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
        handleLine(line);
        if (token.expired()) return;
    }

    const std::string rest = cli::trim(rxBuffer);
    if (rest == ">>") {
        rxBuffer.clear();
        completeReply();
        return;
    }
    // A prompt followed by more text on the same unfinished line is stripped, and the rest is
    // kept. For example, ">> ab" leaves " ab" to be completed by the next bytes.
    if (rxBuffer.compare(0, 2, ">>") == 0) {
        rxBuffer.erase(0, 2);
        completeReply();
        return;
    }
    // A line with no line feed past kMaxLineBytes is thrown away, and discardingLine makes the
    // next calls drop bytes up to its line feed.
    if (rxBuffer.size() > kMaxLineBytes) {
        log::warn("Dock " + id + ": dropped a line longer than " + std::to_string(kMaxLineBytes) +
                  " bytes");
        rxBuffer.clear();
        rxBuffer.shrink_to_fit();
        discardingLine = true;
    }
}

void DockSession::handleLine(const std::string& raw) {
    const std::string line = cli::trim(raw);
    if (line.empty()) return;
    if (line == ">>") {
        completeReply();
        return;
    }
    // While streaming, any line handleStreamLine takes as a record never joins a reply. Other
    // lines are kept only while a command waits for its reply.
    if (streaming) {
        if (handleStreamLine(line) || !current) return;
    } else if (!current) {
        return;
    }
    replyLines.push_back(line);
}

// The command is moved out and current is cleared before onReply runs. The callback can then
// enqueue, and pump can send the next command.
void DockSession::completeReply() {
    consecutiveTimeouts = 0;
    if (!current) {
        replyLines.clear();
        return;
    }
    disarm(replyTimer, replyGeneration);
    Command command = std::move(*current);
    current.reset();
    std::vector<std::string> lines = std::move(replyLines);
    replyLines.clear();
    if (command.onReply) {
        std::weak_ptr<char> token = alive;
        command.onReply(lines);
        if (token.expired()) return;
    }
    pump();
}

// The count rises even when no command is waiting. With retries 1, the command is sent once more,
// after retryPause, at the front of the queue; with 0 it is dropped and the next command goes out
// at once.
void DockSession::onTimeout() {
    ++consecutiveTimeouts;
    if (!current) return;
    log::warn("Dock " + id + ": no reply to '" + current->text + "'");
    Command command = std::move(*current);
    current.reset();
    replyLines.clear();
    if (command.retries >= 1) {
        --command.retries;
        queue.push_front(std::move(command));
        rxBuffer.clear();
        discardingLine = false;
        disarm(retryTimer, retryGeneration);
        arm(retryTimer, retryGeneration, timing.retryPause, &DockSession::retryPauseOver);
        return;
    }
    pump();
}

void DockSession::retryPauseOver() {
    pump();
}

}  // namespace tavrel
