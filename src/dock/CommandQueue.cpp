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
    // deadline: one that did not come by then is given up on when the earliest is up.
    auto until = notBefore;
    const Written* earliest = nullptr;
    for (const auto& line : written)
        if (line.state == Written::State::Owed && (!earliest || line.deadline < earliest->deadline)) earliest = &line;
    if (earliest) until = std::max(notBefore, earliest->deadline);
    if (now < until) {
        // Held without an end ("q" still waiting behind earlier bytes): the hold's
        // owner pumps again when it ends, and so does the line's leaving.
        if (!quietTimer.pending() && until != std::chrono::steady_clock::time_point::max())
            quietTimer.arm(std::chrono::ceil<std::chrono::milliseconds>(until - now), [this] { pump(); });
        return;
    }
    current = std::move(queue.front());
    queue.pop_front();
    // An answer opened by an earlier line's echo runs on to its prompt; lines nobody
    // asked for are dropped.
    if (!answering) {
        lines.clear();
        cut = false;
    }
    currentId = remember(current->text, Written::State::InFlight);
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
        cut = true;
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
    hooks.line(std::string(rest));
    return !token.expired();
}

void CommandQueue::holdUntil(std::chrono::steady_clock::time_point until) {
    notBefore = until;
    // A pump waiting for an earlier end waits for this one instead.
    quietTimer.disarm();
    pump();
}

// --- Lines written and the answers they get ---

uint64_t CommandQueue::remember(std::string text, Written::State state) {
    // A dock that never prompts must not make the list grow.
    dropLatePrompts(std::chrono::steady_clock::now());
    Written line;
    line.id = ++writes;
    line.text = std::move(text);
    line.state = state;
    written.push_back(std::move(line));
    return writes;
}

CommandQueue::WrittenList::iterator CommandQueue::find(uint64_t id) {
    return std::find_if(written.begin(), written.end(), [id](const Written& line) { return line.id == id; });
}

void CommandQueue::expectPrompt(const std::string& line) { promptLineLeft(owePrompt(line)); }

uint64_t CommandQueue::owePrompt(const std::string& line) { return remember(line, Written::State::Owed); }

void CommandQueue::promptLineLeft(uint64_t id) {
    // Its prompt may already have come.
    auto it = find(id);
    if (it == written.end() || it->state != Written::State::Owed) return;
    it->deadline = std::chrono::steady_clock::now() + replyTimeout;
    // A pump held by this line without an end may go at its deadline now.
    if (!quietTimer.pending()) pump();
}

void CommandQueue::forgetPrompts() {
    std::erase_if(written, [this](const Written& line) { return !current || line.id != currentId; });
    if (answering && (!current || answering != currentId)) {
        answering = 0;
        lines.clear();
    }
}

bool CommandQueue::awaitingPrompt() const {
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(written.begin(), written.end(), [now](const Written& line) {
        return line.state == Written::State::Owed && now < line.deadline;
    });
}

void CommandQueue::dropLatePrompts(std::chrono::steady_clock::time_point now) {
    for (auto& line : written)
        if (line.state == Written::State::Owed && now >= line.deadline) line.state = Written::State::GivenUp;
    forgetOldGivenUp();
}

void CommandQueue::forgetOldGivenUp() {
    auto givenUp = [](const Written& line) { return line.state == Written::State::GivenUp; };
    for (auto n = std::count_if(written.begin(), written.end(), givenUp); n > static_cast<long>(kMaxGivenUp); --n) {
        const auto oldest = std::find_if(written.begin(), written.end(), givenUp);
        if (oldest->id == answering) {
            answering = 0;
            lines.clear();
        }
        written.erase(oldest);
    }
}

void CommandQueue::doneBefore(uint64_t line, bool keepTries) {
    const auto at = find(line);
    if (at == written.end()) return;
    const std::string text = at->text;
    // Ids grow with every line written, so the lines before it have smaller ones.
    std::erase_if(written, [&](const Written& w) {
        return w.id < line && !(keepTries && w.state == Written::State::GivenUp && w.text == text);
    });
}

void CommandQueue::doneWith(uint64_t line, bool keepTries) {
    doneBefore(line, keepTries);
    if (const auto it = find(line); it != written.end()) written.erase(it);
}

CommandQueue::WrittenList::iterator CommandQueue::lateTaker() {
    return std::find_if(written.begin(), written.end(),
                        [](const Written& line) { return line.state == Written::State::GivenUp && line.onLate; });
}

uint64_t CommandQueue::echoOf(const std::string& line) {
    // An echo opens the answer of a line written after the one being answered, and no
    // later than the command in flight: the dock answers that before anything written
    // after it.
    auto from = written.begin();
    if (answering) {
        const auto at = find(answering);
        if (at != written.end()) from = at + 1;
    }
    auto to = written.end();
    if (current) {
        const auto at = find(currentId);
        if (at != written.end()) to = at + 1;
        // Its own echo: the command in flight outranks an earlier try of it given up
        // on, which the dock may never have read.
        if (at != written.end() && at >= from && line == current->text) return currentId;
    }
    for (auto it = from; it < to; ++it) {
        if (it->text != line) continue;
        // A line given up on is recognised only on a dock seen to echo: elsewhere a
        // reply line may read the same ("settings_set ..." in a listing).
        if (it->state == Written::State::GivenUp && !echoing) continue;
        return it->id;
    }
    return 0;
}

void CommandQueue::openAnswer(uint64_t line, std::string echo) {
    echoing = true;
    answering = line;
    // What came before the echo answered earlier lines; the echo heads the reply.
    lines.clear();
    lines.push_back(std::move(echo));
    cut = false;
    doneBefore(line, current && line == currentId);
    // A pump waiting for a prompt the dock will not send now may go.
    wakePump();
}

void CommandQueue::addReplyLine(std::string line) {
    if (const uint64_t echo = echoOf(line)) {
        openAnswer(echo, std::move(line));
        return;
    }
    // The command in flight's reply, unless an earlier line's answer is still under way.
    const bool ownReply = current && (answering == 0 || answering == currentId);
    if (!ownReply) {
        // An answer nobody waits for is kept only for a line given up on that may take
        // it, and only whole.
        if (cut || (answering == 0 && lateTaker() == written.end())) return;
        if (lines.size() >= kMaxLateLines) {
            cut = true;
            lines.clear();
            return;
        }
    }
    lines.push_back(std::move(line));
}

void CommandQueue::completeReply() {
    timeouts = 0;
    if (answering && !(current && answering == currentId)) {
        endOpenAnswer(answering);
        return;
    }
    if (current) {
        completeInFlight();
        return;
    }
    strayPrompt();
}

void CommandQueue::endOpenAnswer(uint64_t line) {
    answering = 0;
    std::vector<std::string> answer = std::move(lines);
    lines.clear();
    const bool whole = !cut;
    cut = false;
    const auto it = find(line);
    if (it == written.end()) return;
    LateHandler late = it->state == Written::State::GivenUp ? std::move(it->onLate) : nullptr;
    written.erase(it);
    if (late && whole) {
        std::weak_ptr<char> token = alive;
        late(answer);
        if (token.expired()) return;
    }
    wakePump();
}

void CommandQueue::completeInFlight() {
    replyTimer.disarm();
    doneWith(currentId, true);
    answering = 0;
    Command command = std::move(*current);
    current.reset();
    std::vector<std::string> reply = std::move(lines);
    lines.clear();
    cut = false;
    if (command.onReply) {
        std::weak_ptr<char> token = alive;
        command.onReply(reply);
        if (token.expired()) return;
    }
    pump();
}

void CommandQueue::strayPrompt() {
    dropLatePrompts(std::chrono::steady_clock::now());
    std::vector<std::string> answer = std::move(lines);
    lines.clear();
    const bool whole = !cut;
    cut = false;
    if (whole && !answer.empty()) {
        // Without an echo, lines before the prompt may be the late answer of the oldest
        // command given up on that takes one; it tells whether they are.
        const auto taker = lateTaker();
        if (taker != written.end()) {
            const uint64_t takerId = taker->id;
            const LateHandler late = taker->onLate;
            std::weak_ptr<char> token = alive;
            const bool took = late(answer);
            if (token.expired()) return;
            if (took) {
                doneWith(takerId, false);
                wakePump();
                return;
            }
        }
    }
    // Otherwise the prompt owed to the oldest line written past the queue; the dock has
    // done with the lines before it. With none owed it is harmless.
    const auto owed = std::find_if(written.begin(), written.end(),
                                   [](const Written& line) { return line.state == Written::State::Owed; });
    if (owed != written.end()) doneWith(owed->id, false);
    wakePump();
}

void CommandQueue::wakePump() {
    if (quietTimer.pending()) {
        quietTimer.disarm();
        pump();
    }
}

void CommandQueue::onTimeout() {
    ++timeouts;
    if (!current) return;
    if (!current->quiet)
        log::warn("Dock " + text::printable(id) + ": no reply to '" + text::printable(current->text) + "'");
    // Its answer may still come, late.
    if (const auto it = find(currentId); it != written.end()) {
        it->state = Written::State::GivenUp;
        it->onLate = current->onLateReply;
    }
    Command command = std::move(*current);
    current.reset();
    // An answer under way (since an echo, or the start of one that a command taking
    // late answers may still get whole) runs on to its prompt; other lines were nobody's.
    if (answering == 0 && !command.onLateReply) {
        lines.clear();
        cut = false;
    }
    forgetOldGivenUp();
    if (command.retries >= 1) {
        --command.retries;
        queue.push_front(std::move(command));
        if (!rxBuffer.empty() || discardingLine) cut = true;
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
        // Written all the same: its answer may still come, and ends nothing else.
        if (const auto it = find(currentId); it != written.end()) it->state = Written::State::GivenUp;
        current.reset();
        replyTimer.disarm();
        forgetOldGivenUp();
    }
    answering = 0;
    lines.clear();
    cut = false;
}

void CommandQueue::dropBuffered() {
    if (!rxBuffer.empty() || discardingLine) cut = true;
    rxBuffer.clear();
    discardingLine = false;
}

void CommandQueue::stop() {
    replyTimer.disarm();
    retryTimer.disarm();
    quietTimer.disarm();
    written.clear();
    answering = 0;
    queue.clear();
    current.reset();
    lines.clear();
    cut = false;
}

}  // namespace tavrel
