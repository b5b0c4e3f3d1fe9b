#include "dock/CommandQueue.h"

#include <algorithm>

#include "core/Log.h"
#include "dock/Cli.h"
#include "core/Text.h"

namespace tavrel {

CommandQueue::CommandQueue(asio::io_context& io, std::string id, std::chrono::milliseconds replyTimeout,
                           std::chrono::milliseconds retryPause, Hooks hooks)
    : id(std::move(id)), replyTimeout(replyTimeout), retryPause(retryPause), hooks(std::move(hooks)), replyTimer(io),
      retryTimer(io), quietTimer(io), alive(std::make_shared<char>(0)) {}

CommandQueue::~CommandQueue() { alive.reset(); }

void CommandQueue::push(Command command) { queue.push_back(std::move(command)); }

void CommandQueue::pushFront(Command command) { queue.push_front(std::move(command)); }

void CommandQueue::pump() {
    if (!hooks.linked() || current || queue.empty()) return;
    if (hooks.held()) return;
    const auto now = std::chrono::steady_clock::now();
    dropLatePrompts(now);
    // Until the dock has answered what was written past the queue, its next prompt
    // would end the wrong command's reply. Each owed prompt is waited for until its own
    // deadline: one that did not come by then is forgotten when the earliest is up.
    auto until = notBefore;
    if (!owed.empty()) {
        const auto earliest = std::min_element(owed.begin(), owed.end(),
                                               [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
        until = std::max(notBefore, earliest->deadline);
    }
    if (now < until) {
        // Held without an end ("q" still waiting behind earlier bytes): the hold's
        // owner pumps again when it ends, and so does the line's leaving.
        if (!quietTimer.pending() && until != std::chrono::steady_clock::time_point::max())
            quietTimer.arm(std::chrono::ceil<std::chrono::milliseconds>(until - now), [this] { pump(); });
        return;
    }
    current = std::move(queue.front());
    queue.pop_front();
    lines.clear();
    echoed = 0;
    echoSeen = false;
    lateAnswer = false;
    sent.push_back(current->text);
    if (sent.size() > kMaxSent) sent.pop_front();
    hooks.write(current->text + "\r\n");
    // The dock cannot answer a command still waiting behind earlier bytes: the time-out
    // runs from when it has left for the port.
    const uint64_t send = ++sends;
    auto armTimeout = [this, send, token = std::weak_ptr<char>(alive)] {
        if (token.expired() || !current || send != sends) return;
        replyTimer.arm(replyTimeout, [this] { onTimeout(); });
    };
    if (hooks.written) {
        hooks.written(armTimeout);
    } else {
        armTimeout();
    }
}

namespace {

// Where the text goes on after a prompt at its start (blanks before the prompt
// allowed); npos when it does not start with one.
std::size_t afterPrompt(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && text::isSpace(text[at])) ++at;
    return text.compare(at, 2, ">>") == 0 ? at + 2 : std::string_view::npos;
}

}  // namespace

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

    std::weak_ptr<char> token = alive;
    for (;;) {
        const auto lf = rxBuffer.find('\n');
        if (lf == std::string::npos) break;
        std::string line = rxBuffer.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Keep the buffer consistent before anything the line triggers runs.
        rxBuffer.erase(0, lf + 1);
        if (!takeLine(line)) return;
    }

    // The dock prints its prompt without a line end, and a busy dock glues the next
    // record to it: a prompt at the start of the unfinished line ends the reply now,
    // and what follows it waits for its line end.
    for (;;) {
        const auto rest = afterPrompt(rxBuffer);
        if (rest == std::string::npos) break;
        rxBuffer.erase(0, rest);
        if (text::trim(rxBuffer).empty()) rxBuffer.clear();
        completeReply();
        if (token.expired()) return;
    }
    if (rxBuffer.size() > kMaxLineBytes) {
        log::warn("Dock " + text::printable(id) + ": dropped a line longer than " + std::to_string(kMaxLineBytes) +
                  " bytes");
        rxBuffer.clear();
        rxBuffer.shrink_to_fit();
        discardingLine = true;
    }
}

bool CommandQueue::takeLine(const std::string& line) {
    // A line that begins with prompts ends the reply in flight once per prompt; what
    // follows is a line of its own. So the bytes mean the same however reads split them.
    std::weak_ptr<char> token = alive;
    std::string_view rest = line;
    bool prompted = false;
    for (auto end = afterPrompt(rest); end != std::string_view::npos; end = afterPrompt(rest)) {
        rest.remove_prefix(end);
        prompted = true;
        completeReply();
        if (token.expired()) return false;
    }
    if (prompted && text::trim(rest).empty()) return true;
    if (!current) noteEcho(text::trim(rest));
    hooks.line(std::string(rest));
    return !token.expired();
}

void CommandQueue::holdUntil(std::chrono::steady_clock::time_point until) {
    notBefore = until;
    // A pump waiting for an earlier end waits for this one instead.
    quietTimer.disarm();
    pump();
}

void CommandQueue::expectPrompt(const std::string& line) { promptLineLeft(owePrompt(line)); }

uint64_t CommandQueue::owePrompt(const std::string& line) {
    owed.push_back(OwedPrompt{++debts, line, std::chrono::steady_clock::time_point::max()});
    return debts;
}

void CommandQueue::promptLineLeft(uint64_t debt) {
    // Its prompt may already have come.
    auto it = std::find_if(owed.begin(), owed.end(), [debt](const OwedPrompt& p) { return p.debt == debt; });
    if (it == owed.end()) return;
    it->deadline = std::chrono::steady_clock::now() + replyTimeout;
    // A pump held by this line without an end may go at its deadline now.
    if (!quietTimer.pending()) pump();
}

void CommandQueue::forgetPrompts() {
    owed.clear();
    echoed = 0;
    overdue.clear();
    lateAnswer = false;
}

bool CommandQueue::awaitingPrompt() const {
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(owed.begin(), owed.end(), [now](const OwedPrompt& p) { return now < p.deadline; });
}

void CommandQueue::dropLatePrompts(std::chrono::steady_clock::time_point now) {
    while (!owed.empty()) {
        auto late = std::find_if(owed.begin(), owed.end(), [now](const OwedPrompt& p) { return now >= p.deadline; });
        if (late == owed.end()) break;
        noteOverdue(late->line);
        owed.erase(late);
    }
}

bool CommandQueue::sentLately(std::string_view line) const {
    return std::find(sent.begin(), sent.end(), line) != sent.end();
}

void CommandQueue::noteOverdue(std::string line) {
    overdue.push_back(std::move(line));
    while (overdue.size() > kMaxOverdue) overdue.pop_front();
}

bool CommandQueue::startsLateAnswer(std::string_view line) {
    if (!echoing) return false;
    // The dock answers in order: the echo is of the oldest overdue line of that text,
    // and the lines before it will not be answered any more.
    auto it = std::find(overdue.begin(), overdue.end(), line);
    if (it == overdue.end()) return false;
    overdue.erase(overdue.begin(), it + 1);
    lateAnswer = true;
    return true;
}

void CommandQueue::noteEcho(std::string_view line) {
    if (!owed.empty()) {
        // The dock reads in order: the echo is of the oldest owed line of that text not
        // echoed before.
        auto from = std::find_if(owed.begin(), owed.end(), [this](const OwedPrompt& p) { return p.debt == echoed; });
        from = from == owed.end() ? owed.begin() : from + 1;
        auto it = std::find_if(from, owed.end(), [line](const OwedPrompt& p) { return p.line == line; });
        if (it != owed.end()) {
            echoed = it->debt;
            echoing = true;
            lateAnswer = false;
            return;
        }
    }
    // Its prompt must not pay for a line still owed one.
    startsLateAnswer(line);
}

void CommandQueue::payPrompt() {
    dropLatePrompts(std::chrono::steady_clock::now());
    if (!owed.empty()) {
        // A prompt right after a line's echo answers that line, and the dock has done with
        // the lines before it: one that owes no prompt ("stream" on some firmware) is not
        // waited for. Without an echo the prompt answers the oldest line.
        auto end = owed.begin() + 1;
        auto it = std::find_if(owed.begin(), owed.end(), [this](const OwedPrompt& p) { return p.debt == echoed; });
        if (it != owed.end()) end = it + 1;
        owed.erase(owed.begin(), end);
    }
    echoed = 0;
    // The next command may go, or wait for a later deadline.
    if (quietTimer.pending()) {
        quietTimer.disarm();
        pump();
    }
}

void CommandQueue::addReplyLine(std::string line) {
    if (current && !echoSeen) {
        if (line == current->text) {
            // Its own echo: an overdue line of another text is answered by now, or never.
            echoing = true;
            echoSeen = true;
            lateAnswer = false;
            std::erase_if(overdue, [&line](const std::string& text) { return text != line; });
        } else if (startsLateAnswer(line)) {
            return;
        }
    }
    // A late answer belongs to a line given up on; the command in flight waits on.
    if (lateAnswer) return;
    lines.push_back(std::move(line));
}

void CommandQueue::completeReply() {
    timeouts = 0;
    if (lateAnswer) {
        // The end of a late answer, not of the reply in flight.
        lateAnswer = false;
        return;
    }
    if (!current) {
        lines.clear();
        payPrompt();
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
    if (!current->quiet)
        log::warn("Dock " + text::printable(id) + ": no reply to '" + text::printable(current->text) + "'");
    noteOverdue(current->text);
    Command command = std::move(*current);
    current.reset();
    lines.clear();
    lateAnswer = false;
    if (command.retries >= 1) {
        --command.retries;
        queue.push_front(std::move(command));
        rxBuffer.clear();
        discardingLine = false;
        retryTimer.arm(retryPause, [this] { pump(); });
        return;
    }
    if (command.onGiveUp) {
        std::weak_ptr<char> token = alive;
        command.onGiveUp();
        if (token.expired()) return;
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
    lateAnswer = false;
}

void CommandQueue::dropBuffered() {
    rxBuffer.clear();
    discardingLine = false;
}

void CommandQueue::stop() {
    replyTimer.disarm();
    retryTimer.disarm();
    quietTimer.disarm();
    forgetPrompts();
    queue.clear();
    current.reset();
    lines.clear();
}

}  // namespace tavrel
