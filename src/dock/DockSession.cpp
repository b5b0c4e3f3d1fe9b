#include "dock/DockSession.h"

#include <algorithm>

#include "dock/DockViews.h"
#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

DockSession::DockSession(asio::io_context& io, std::string id) : DockSession(io, std::move(id), Timings{}) {}

DockSession::DockSession(asio::io_context& io, std::string id, Timings timings)
    : id_(std::move(id)), timing(timings), state_(id_),
      queue_(io, id_, timing.replyTimeout, timing.retryPause,
             CommandQueue::Hooks{
                 [this] { return link_ != nullptr; }, [this](const std::string& bytes) { link_->write(bytes); },
                 [this] { return consoleActive(); }, [this](const std::string& line) { handleLine(line); },
                 [this](std::function<void()> step) { whenWritten(std::move(step)); }, &DockSession::listingPart,
                 [this](const std::vector<std::string>& lines) { takeListing(lines, 0); }}),
      watchdogTimer(io), settleTimer(io), alive_(std::make_shared<char>(0)) {}

DockSession::~DockSession() = default;

// --- Command queue and reply framing ---

void DockSession::enqueue(std::string text, std::function<void(const std::vector<std::string>&)> onReply, int retries) {
    Command command;
    command.text = std::move(text);
    command.onReply = std::move(onReply);
    command.retries = retries;
    queue_.push(std::move(command));
}

void DockSession::pump() { queue_.pump(); }

void DockSession::onData(std::string_view bytes) { queue_.onData(bytes); }

void DockSession::handleLine(const std::string& raw) {
    const std::string line = cli::trim(raw);
    if (line.empty()) return;
    if (line == ">>") {
        queue_.completeReply();
        return;
    }
    if (streaming_) {
        if (handleStreamLine(line)) return;
    } else {
        noteUnaskedStream(line);
    }
    // An echo or a line of an answer: the queue knows whose.
    queue_.addReplyLine(line);
}

void DockSession::noteUnaskedStream(const std::string& line) {
    // A dock left streaming (by an earlier run, or by another program) must not take
    // commands mid-stream: their answers would come mixed with records. Records still on
    // their way after our own "q" are no sign of that.
    if (!link_ || queue_.awaitingPrompt() || queue_.quiet()) return;
    const auto record = cli::parseStreamLine(line);
    if (!record || record->fields.empty()) return;
    unaskedStream_ = true;
    // The next command waits for the dock to leave stream mode.
    quitUnaskedStream();
}

void DockSession::quitUnaskedStream() {
    if (!unaskedStream_ || streaming_ || !link_) return;
    log::info("Dock " + text::printable(id_) + ": streaming unasked; stopping the stream");
    writeQuit();
}

// --- Lifecycle, board map, stream and watchdog ---

bool DockSession::consoleActive() const {
    // Client bytes not yet gone to the port keep the hold, however long they take; a
    // link that has closed will never send them.
    if (!pendingConsole_.empty() || (clientWritesOut_ > 0 && link_ && link_->isOpen())) return true;
    return std::chrono::steady_clock::now() < consoleUntil_;
}

void DockSession::start(std::shared_ptr<SerialLink> newLink) {
    takeLink(std::move(newLink));
    queue_.clear();
    queue_.dropInFlight();
    queue_.dropBuffered();

    askBoard(3, false);
    Command read = settingsListing(
        [this](uint64_t number, const std::vector<std::string>& lines) { readSettings(number, lines); });
    read.retries = 3;
    // Never answered: asked again, as one answered without a listing is.
    read.onGiveUp = [this] { rereadWanted_ = true; };
    queue_.push(std::move(read));
    // The stream starts once the start-up questions are answered or given up on.
    enqueue(
        "host",
        [this](const std::vector<std::string>& lines) {
            noteOthersAnswer(lines);
            startStream();
        },
        3);
    scheduleWatchdog();
    pump();
}

void DockSession::askBoard(int retries, bool front) {
    Command command;
    command.text = "bd";
    command.retries = retries;
    command.onReply = [this, retries](const std::vector<std::string>& lines) {
        cli::BoardMap map = cli::parseBoard(lines);
        // The port count sizes what we build per port: a dock claiming hundreds is talking nonsense.
        const bool believable = map.ports > 0 && map.ports <= kMaxBoardPorts;
        if (believable && !map.links.empty()) {
            log::info("Dock " + text::printable(id_) + ": " + std::to_string(map.ports) + " ports, " +
                      std::to_string(map.nodes) + " hubs");
            state_.setBoard(std::move(map));
            return;
        }
        log::warn("Dock " + text::printable(id_) + ": 'bd' answered with no board" +
                  (retries > 0 ? "; asking again" : ""));
        // Perhaps the answer of a line written before this session: from now on a listing
        // for one of ours may be an older one.
        queue_.markOutOfStep();
        if (retries > 0) askBoard(retries - 1, true);
    };
    if (front) {
        queue_.pushFront(std::move(command));
    } else {
        queue_.push(std::move(command));
    }
}

void DockSession::noteOthersAnswer(const std::vector<std::string>& lines) {
    // A board map answers "bd" only: the dock is answering a line written before, one
    // the queue cannot place, perhaps of before this session.
    const cli::BoardMap map = cli::parseBoard(lines);
    if (map.ports > 0 && !map.links.empty()) queue_.markOutOfStep();
}

void DockSession::readSettings(uint64_t number, const std::vector<std::string>& lines) {
    // An answer that lists nothing leaves the settings as they are, and they are read again.
    if (!takeListing(lines, number)) rereadWanted_ = true;
}

void DockSession::startStream() {
    // A queued command (a settings change) must find the stream off; the dock is
    // still leaving stream mode just after a "q".
    if (!link_ || streaming_ || consoleActive()) return;
    if (queue_.busy() || !queue_.waiting().empty() || queue_.quiet()) return;
    streaming_ = true;
    unaskedStream_ = false;
    lastRecordAt = std::chrono::steady_clock::now();
    const std::string line = "stream " + std::to_string(state_.streamIntervalMs());
    link_->write(line + "\r\n");
    queue_.expectPrompt(line);
}

void DockSession::stopStream() {
    if (streaming_ && link_) writeQuit();
    streaming_ = false;
}

void DockSession::writeQuit() {
    link_->write("q\r\n");
    // The dock needs the quiet after it has the "q", not after we queued it behind
    // earlier bytes: nothing goes until it has left, then the quiet runs.
    unaskedStream_ = false;
    ++quitsUnwritten_;
    // The dock answers each "q" with a prompt of its own, once it has it.
    const uint64_t debt = queue_.owePrompt("q");
    queue_.holdUntil(std::chrono::steady_clock::time_point::max());
    whenWritten([this, debt] {
        queue_.promptLineLeft(debt);
        if (--quitsUnwritten_ > 0) return;
        queue_.holdUntil(std::chrono::steady_clock::now() + timing.settle);
        if (!pendingConsole_.empty()) settleTimer.arm(timing.settle, [this] { flushConsole(); });
    });
}

void DockSession::whenWritten(std::function<void()> step) {
    if (!link_ || !link_->isOpen()) {
        // Nothing waits on a closed port: its writes are dropped at once.
        step();
        return;
    }
    link_->whenWritten([step = std::move(step), token = std::weak_ptr<char>(alive_), link = linkNumber_, this] {
        // The link may outlive the session, and the session may have moved on to another.
        if (token.expired() || link != linkNumber_) return;
        step();
    });
}

std::size_t DockSession::inputWaiting() const { return pendingConsole_.size() + (link_ ? link_->waitingBytes() : 0); }

void DockSession::takeLink(std::shared_ptr<SerialLink> link) {
    link_ = std::move(link);
    ++linkNumber_;
    // Client bytes left on the old link never will be written.
    clientWritesOut_ = 0;
    if (quitsUnwritten_ > 0) {
        // A "q" left on the old link never will be written.
        quitsUnwritten_ = 0;
        queue_.forgetPrompts();
        queue_.holdUntil({});
    }
}

void DockSession::scheduleWatchdog() {
    watchdogTimer.arm(timing.watchdog, [this] { watchdogTick(); });
}

void DockSession::watchdogTick() {
    resumeAfterHold();
    // Ahead of the stream: a re-read that is due goes out with the stream off.
    rereadSettings();
    // A stream started or stopped now would only queue behind bytes the dock is still
    // reading (a long client write); it would get them all at once, much later.
    const bool held = consoleActive() || (link_ && link_->waitingBytes() > 0);
    if (link_ && !streaming_ && !held && queue_.waiting().empty() && !queue_.busy()) {
        startStream();
        unnamedTicks = 0;
    } else if (link_ && streaming_ && !held && !state_.named()) {
        if (unnamedTicks++ != 0) {
            unnamedTicks = 0;
            log::warn("Dock " + text::printable(id_) + ": streaming but hasn't named itself; restarting the stream");
            stopStream();
        }
    } else if (link_ && streaming_ && !held && streamStalled()) {
        // A dock that rebooted without leaving USB forgets its stream and stays quiet.
        unnamedTicks = 0;
        if (!silent_) {
            silent_ = true;
            log::warn("Dock " + text::printable(id_) + ": stream went silent; restarting the stream");
        }
        stopStream();
    } else {
        unnamedTicks = 0;
    }
    scheduleWatchdog();
}

bool DockSession::streamStalled() const {
    const auto intervals = std::chrono::milliseconds(3 * state_.streamIntervalMs());
    return std::chrono::steady_clock::now() - lastRecordAt >= std::max(intervals, timing.silentStream);
}

void DockSession::quiesce() {
    abandonChange("the control port goes to the firmware updater");
    queue_.clear();
    queue_.dropInFlight();
    settleTimer.disarm();
    pendingConsole_.clear();
    watchdogTimer.disarm();
    stopStream();
}

void DockSession::linkFailed() {
    abandonChange("the control port failed");
    // What the dock said stays for the views until a new opening replaces the session.
    letLinkGo();
}

void DockSession::stop() {
    // The port closes: nobody is left to tell.
    change_.reset();
    letLinkGo();
    silent_ = false;
    state_.unlink();
}

void DockSession::letLinkGo() {
    // Nothing more is sent to the port, waited for or given up on.
    watchdogTimer.disarm();
    settleTimer.disarm();
    queue_.stop();
    pendingConsole_.clear();
    streaming_ = false;
    unaskedStream_ = false;
    takeLink(nullptr);
}

// --- Stream records and events ---

bool DockSession::handleStreamLine(const std::string& line) {
    const auto parsed = cli::parseStreamLine(line);
    if (!parsed) {
        if (line.compare(0, 2, "*E") == 0 || line.find("is not valid") != std::string::npos) {
            log::warn("Dock " + text::printable(id_) + ": stream refused (" + text::printable(cli::trim(line)) + ")");
            streaming_ = false;
        }
        return false;
    }
    lastRecordAt = std::chrono::steady_clock::now();
    silent_ = false;
    if (parsed->type == 'T') {
        recordEvent(*parsed);
    } else {
        state_.apply(*parsed);
        if (parsed->type == 'B') events_.noteUptime(state_.uptimeSeconds());
    }
    return true;
}

void DockSession::recordEvent(const cli::StreamRecord& record) { events_.record(record, state_.uptimeSeconds()); }

std::vector<EventLog::Event> DockSession::takeNewEvents() { return events_.takeNew(); }

nlohmann::json DockSession::events() const { return events_.all(); }

// --- JSON views ---

nlohmann::json DockSession::status() const { return views::status(state_); }

nlohmann::json DockSession::config(const std::string& address) const { return views::config(state_, address); }

nlohmann::json DockSession::firmware() const { return views::firmware(state_); }

void DockSession::setUsbDevices(attached::DeviceView devices) { state_.setUsbDevices(std::move(devices)); }

void DockSession::useStreamInterval(int64_t intervalMs) { state_.setStreamIntervalMs(intervalMs); }

}  // namespace tavrel
