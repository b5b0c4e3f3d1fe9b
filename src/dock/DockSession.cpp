// DockSession: construction, timers, start-up, board map, stream control, watchdog,
// quiesce and stop.
#include "dock/DockSession.h"

#include "service/core/Log.h"

namespace tavrel {

DockSession::DockSession(asio::io_context& io, std::string id)
    : DockSession(io, std::move(id), Timings{}) {}

DockSession::DockSession(asio::io_context& io, std::string id, Timings timings)
    : io(io), id(std::move(id)), watchdogTimer(io), replyTimer(io), settleTimer(io),
      retryTimer(io), timing(timings), alive(std::make_shared<char>(0)) {}

DockSession::~DockSession() {
    // Completions already queued see the token gone and leave the session alone.
    alive.reset();
}

void DockSession::arm(asio::steady_timer& timer, uint64_t& generation,
                      std::chrono::milliseconds after, void (DockSession::*step)()) {
    const uint64_t mine = ++generation;
    timer.expires_after(after);
    std::weak_ptr<char> token = alive;
    timer.async_wait([this, token, &generation, mine, step](const std::error_code& ec) {
        if (ec || token.expired()) return;
        // A wait that had expired before it was cancelled or re-armed still completes
        // without an error; the generation tells it apart.
        if (generation != mine) return;
        (this->*step)();
    });
}

void DockSession::disarm(asio::steady_timer& timer, uint64_t& generation) {
    ++generation;
    timer.cancel();
}

bool DockSession::consoleActive() const {
    return std::chrono::steady_clock::now() < consoleUntil;
}

std::string DockSession::setting(const std::string& key) const {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

void DockSession::dropCurrent() {
    if (current) {
        current.reset();
        disarm(replyTimer, replyGeneration);
    }
    replyLines.clear();
}

void DockSession::start(std::shared_ptr<SerialLink> newLink) {
    link = std::move(newLink);
    queue.clear();
    dropCurrent();
    rxBuffer.clear();
    discardingLine = false;

    askBoard(3, false);
    enqueue("settings_display",
            [this](const std::vector<std::string>& lines) { readSettings(lines); }, 3);
    // The stream starts once the start-up questions are answered or given up on.
    enqueue("host", [this](const std::vector<std::string>&) { startStream(); }, 3);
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
            log::info("Dock " + id + ": " + std::to_string(map.ports) + " ports, " +
                      std::to_string(map.nodes) + " hubs");
            board = std::move(map);
            return;
        }
        log::warn("Dock " + id + ": 'bd' answered with no board" +
                  (retries > 0 ? "; asking again" : ""));
        if (retries > 0) askBoard(retries - 1, true);
    };
    if (front) {
        queue.push_front(std::move(command));
    } else {
        queue.push_back(std::move(command));
    }
}

void DockSession::readSettings(const std::vector<std::string>& lines) {
    settings = cli::parseSettings(lines);
    displayName = setting("local_name");
    if (displayName.empty() || displayName == "local") displayName = setting("product_name");
}

void DockSession::startStream() {
    if (!link || streaming || consoleActive()) return;
    streaming = true;
    link->write("stream " + std::to_string(streamIntervalMs) + "\r\n");
}

void DockSession::stopStream() {
    if (streaming && link) link->write("q\r\n");
    streaming = false;
}

void DockSession::scheduleWatchdog() {
    disarm(watchdogTimer, watchdogGeneration);
    arm(watchdogTimer, watchdogGeneration, timing.watchdog, &DockSession::watchdogTick);
}

void DockSession::watchdogTick() {
    const bool held = consoleActive();
    if (link && !streaming && !held && queue.empty() && !current) {
        startStream();
        unnamedTicks = 0;
    } else if (link && streaming && !held && !named) {
        if (unnamedTicks++ != 0) {
            unnamedTicks = 0;
            log::warn("Dock " + id + ": streaming but hasn't named itself; restarting the stream");
            stopStream();
        }
    } else {
        unnamedTicks = 0;
    }
    scheduleWatchdog();
}

void DockSession::quiesce() {
    queue.clear();
    dropCurrent();
    disarm(settleTimer, settleGeneration);
    pendingConsole.clear();
    disarm(watchdogTimer, watchdogGeneration);
    if (streaming && link) link->write("q\r\n");
    streaming = false;
}

void DockSession::stop() {
    disarm(watchdogTimer, watchdogGeneration);
    disarm(replyTimer, replyGeneration);
    disarm(settleTimer, settleGeneration);
    disarm(retryTimer, retryGeneration);
    pendingConsole.clear();
    queue.clear();
    current.reset();
    replyLines.clear();
    streaming = false;
    link.reset();
    portStates.clear();
    named = false;
}

}  // namespace tavrel
