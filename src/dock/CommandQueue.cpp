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
    // An answer under way runs on to its prompt when it may still be a listing or an
    // earlier line's; lines nobody asked for are dropped.
    if (!answerMatters()) answer = {};
    currentId = remember(current->text, Written::State::InFlight);
    // Tries of one command share the id of its first send.
    if (current->firstSend == 0) current->firstSend = currentId;
    if (auto line = find(currentId); line != written.end()) {
        line->command = current->firstSend;
        line->listing = static_cast<bool>(current->onLateListing);
    }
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
        answer.cut = true;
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
    answer = {};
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
    for (auto n = std::count_if(written.begin(), written.end(), givenUp); n > static_cast<long>(kMaxGivenUp); --n)
        written.erase(std::find_if(written.begin(), written.end(), givenUp));
}

void CommandQueue::doneBefore(uint64_t line, bool keepTries) {
    const auto at = find(line);
    if (at == written.end()) return;
    const uint64_t command = at->command;
    // Ids grow with every line written, so the lines before it have smaller ones.
    std::erase_if(written, [&](const Written& w) {
        return w.id < line &&
               !(keepTries && command != 0 && w.state == Written::State::GivenUp && w.command == command);
    });
}

void CommandQueue::doneWith(uint64_t line, bool keepTries) {
    doneBefore(line, keepTries);
    if (const auto it = find(line); it != written.end()) written.erase(it);
}

// --- Matching an answer to its line ---

CommandQueue::ListingPart CommandQueue::partOf(const std::string& line) const {
    return hooks.listingPart ? hooks.listingPart(line) : ListingPart::None;
}

bool CommandQueue::ofCommandInFlight(const Written& line) const {
    return current && (line.id == currentId || (line.command != 0 && line.command == current->firstSend));
}

uint64_t CommandQueue::oldestOwedListing() {
    for (const auto& line : written) {
        if (!line.listing || line.state == Written::State::Owed) continue;
        return ofCommandInFlight(line) ? currentId : line.id;
    }
    return 0;
}

uint64_t CommandQueue::echoOf(const std::string& line, WrittenList::iterator from) {
    // An echo opens the answer of a line no later than the command in flight: the dock
    // answers that before anything written after it.
    auto to = written.end();
    if (current) {
        const auto at = find(currentId);
        if (at != written.end()) to = at + 1;
    }
    // The oldest line it repeats: the dock answers that first. (A setting line of a
    // listing reads like a write, but a listing is told apart whole, before echoes.) The
    // listing command's echo opens the oldest listing command's answer.
    const bool head = partOf(line) == ListingPart::Head;
    for (auto it = from; it < to; ++it) {
        if (head ? !it->listing : it->text != line) continue;
        return ofCommandInFlight(*it) ? currentId : it->id;
    }
    return 0;
}

CommandQueue::Openers CommandQueue::openersOf(const std::vector<std::string>& lines) {
    Openers openers;
    auto from = written.begin();
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const uint64_t line = echoOf(lines[at], from);
        if (line == 0) continue;
        openers.emplace_back(at, line);
        from = find(line) + 1;
    }
    return openers;
}

bool CommandQueue::isListing(const Answer& answer) {
    if (answer.cut) return false;
    std::size_t entries = 0;
    bool headFirst = false;
    bool head = false;
    for (const auto& line : answer.lines) {
        const ListingPart part = partOf(line);
        if (part == ListingPart::Head) head = true;
        if (part == ListingPart::Entry && ++entries == 1) headFirst = head;
    }
    if (entries >= 2 || (entries == 1 && headFirst)) return true;
    if (entries != 1) return false;
    // One setting line and no echo before it reads the same as the echo of a write
    // ("settings_set local_name Bench") whose reply is empty. It is a listing only as
    // the answer of a listing command in flight when no line written before it may
    // still be answered.
    return current && current->onLateListing && inStep_ && !written.empty() && written.front().id == currentId;
}

bool CommandQueue::answerMatters() const {
    return std::any_of(answer.lines.begin(), answer.lines.end(), [this](const std::string& line) {
        return partOf(line) != ListingPart::None ||
               std::any_of(written.begin(), written.end(), [&line](const Written& w) { return w.text == line; });
    });
}

void CommandQueue::addReplyLine(std::string line) {
    // With nothing in flight a line is kept only when it may belong to something: a
    // listing, a line given up on, or an answer already under way.
    if (!current && answer.lines.empty() && partOf(line) == ListingPart::None) {
        const bool owedSomething = std::any_of(written.begin(), written.end(), [&line](const Written& w) {
            return w.state == Written::State::GivenUp || w.text == line;
        });
        if (!owedSomething) return;
    }
    if (answer.lines.size() >= kMaxAnswerLines) {
        answer.lines.clear();
        answer.cut = true;
    }
    answer.lines.push_back(std::move(line));
}

void CommandQueue::completeReply() {
    timeouts = 0;
    Answer whole = std::move(answer);
    answer = {};
    settle(std::move(whole));
}

void CommandQueue::settle(Answer whole) {
    dropLatePrompts(std::chrono::steady_clock::now());
    const Openers openers = openersOf(whole.lines);
    if (isListing(whole)) {
        listingCame(std::move(whole.lines));
        return;
    }
    if (!openers.empty()) {
        const auto [at, line] = openers.back();
        std::vector<std::string> lines(whole.lines.begin() + static_cast<long>(at), whole.lines.end());
        if (current && line == currentId) {
            completeInFlight(std::move(lines), true);
            return;
        }
        // A line written past the queue or given up on: its answer ends nothing else.
        answered = true;
        doneWith(line, false);
        wakePump();
        return;
    }
    if (current) {
        if (current->onLateListing) {
            notItsAnswer();
            return;
        }
        completeInFlight(std::move(whole.lines), false);
        return;
    }
    // Nothing in flight: the answer of the oldest line still owed one, given up on or
    // written past the queue (the dock answers that first). With none it is harmless.
    if (!written.empty()) {
        answered = true;
        written.pop_front();
    }
    wakePump();
}

void CommandQueue::listingCame(std::vector<std::string> lines) {
    std::weak_ptr<char> token = alive;
    const uint64_t owner = oldestOwedListing();
    if (owner == 0 || (owner == currentId && current && current->owns && !current->owns(lines))) {
        // Nobody here is owed it: the dock is answering lines this queue does not know.
        if (owner == 0) inStep_ = false;
        if (hooks.strayListing) hooks.strayListing(lines);
        return;
    }
    if (current && owner == currentId) {
        completeInFlight(std::move(lines), true);
        return;
    }
    // A listing command given up on: the one the dock answers first. What it holds is
    // still news; the command in flight waits on for its own answer.
    const auto it = find(owner);
    ListingHandler late = std::move(it->onLate);
    answered = true;
    doneWith(owner, false);
    if (late) {
        late(lines);
    } else if (hooks.strayListing) {
        hooks.strayListing(lines);
    }
    if (token.expired()) return;
    wakePump();
}

void CommandQueue::notItsAnswer() {
    // The dock answers the lines written before it first.
    if (!written.empty() && written.front().id != currentId) {
        answered = true;
        written.pop_front();
        wakePump();
        return;
    }
    // Nothing known here can have been answered so: the dock is answering lines written
    // before this queue began, or the command's answer is lost. It waits on.
    inStep_ = false;
}

void CommandQueue::completeInFlight(std::vector<std::string> lines, bool confirmed) {
    replyTimer.disarm();
    answered = true;
    if (confirmed) {
        doneWith(currentId, true);
    } else if (const auto it = find(currentId); it != written.end()) {
        // With a line written before it still owed, the answer may have been that one's:
        // one of the two is still to be answered, and the dock answers the older first.
        // So the lines before stay owed, and this one stands for the answer still due.
        if (it == written.begin()) {
            written.erase(it);
        } else {
            it->state = Written::State::GivenUp;
            forgetOldGivenUp();
        }
    }
    Command command = std::move(*current);
    current.reset();
    if (command.onReply) {
        std::weak_ptr<char> token = alive;
        command.onReply(lines);
        if (token.expired()) return;
    }
    pump();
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
    // The first line of all not answered in time: the dock may still be answering lines
    // written before this queue began.
    if (!answered) inStep_ = false;
    if (!current->quiet)
        log::warn("Dock " + text::printable(id) + ": no reply to '" + text::printable(current->text) + "'");
    // Its answer may still come, late.
    if (const auto it = find(currentId); it != written.end()) {
        it->state = Written::State::GivenUp;
        it->onLate = current->onLateListing;
    }
    Command command = std::move(*current);
    current.reset();
    forgetOldGivenUp();
    if (command.retries >= 1) {
        --command.retries;
        queue.push_front(std::move(command));
        if (!rxBuffer.empty() || discardingLine) answer.cut = true;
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
        if (const auto it = find(currentId); it != written.end()) {
            it->state = Written::State::GivenUp;
            it->onLate = current->onLateListing;
        }
        current.reset();
        replyTimer.disarm();
        forgetOldGivenUp();
    }
    answer = {};
}

void CommandQueue::dropBuffered() {
    if (!rxBuffer.empty() || discardingLine) answer.cut = true;
    rxBuffer.clear();
    discardingLine = false;
}

void CommandQueue::stop() {
    replyTimer.disarm();
    retryTimer.disarm();
    quietTimer.disarm();
    written.clear();
    queue.clear();
    current.reset();
    answer = {};
    // Whatever comes next is matched as by a new queue.
    inStep_ = true;
    answered = false;
}

}  // namespace tavrel
