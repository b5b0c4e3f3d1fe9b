#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "dock/Cli.h"
#include "dock/CommandQueue.h"
#include "dock/DockState.h"
#include "dock/EventLog.h"
#include "dock/GuardedTimer.h"
#include "dock/SerialLink.h"
#include "dock/SettingsApply.h"

namespace tavrel {

// One dock's console session over its control port. It composes the command
// queue (CommandQueue), the dock state the records describe (DockState, with its
// views in DockViews.h) and the dock's events (EventLog), and holds the policy
// between them: the start-up questions, the record stream and its watchdog, and
// a client's hold on the console. Everything runs on the loop thread.
class DockSession {
public:
    // The session's timings. The defaults are what the product uses; tests may
    // shorten them.
    struct Timings {
        std::chrono::milliseconds replyTimeout{2000};  // prompt expected after a command
        std::chrono::milliseconds retryPause{400};     // before a timed-out command goes again
        std::chrono::milliseconds watchdog{2000};      // stream watchdog period
        std::chrono::milliseconds settle{250};         // after "q", before the next bytes
        std::chrono::milliseconds consoleHold{10000};  // a client's hold on the console
        // Least silence before a named dock's stream counts as stalled (at least three
        // intervals in any case).
        std::chrono::milliseconds silentStream{5000};
    };

    DockSession(asio::io_context& io, std::string id);
    DockSession(asio::io_context& io, std::string id, Timings timings);
    ~DockSession();

    DockSession(const DockSession&) = delete;
    DockSession& operator=(const DockSession&) = delete;

    // What a received (trimmed) line is to a settings listing: the rule this session
    // gives its console queue.
    static CommandQueue::ListingPart listingPart(const std::string& line);

    // Lifecycle: the start-up questions and the stream on a new link; the console let
    // go for the firmware updater (the port stays open); the port closing.
    void start(std::shared_ptr<SerialLink> link);
    void quiesce();
    void stop();
    // The stream interval a new session starts with (before start).
    void useStreamInterval(int64_t intervalMs);
    // Bytes read from the port.
    void onData(std::string_view bytes);
    // The port failed under the session: a change under way is over (abandoned), and the
    // session sends and logs nothing more; its views stay.
    void linkFailed();

    // Client console (DockSessionConsole.cpp). Raw bytes from an API client: the console
    // is held until consoleHold after they have left for the port (and for consoleHold
    // from the write at least), the session's commands are dropped and a running stream
    // is stopped first. False without a link.
    bool writeFromClient(std::string data);
    // A client holds the console: its bytes are still on their way to the port, or the
    // steady clock is before the hold's end.
    bool consoleActive() const;
    // Received bytes as "serial.data" carries them: a UTF-8 character cut by the end of
    // a read waits for the rest in the next one.
    std::string forClient(std::string_view bytes);
    // Bytes for the dock not yet handed to its port: client bytes held back and what
    // the link still has queued.
    std::size_t inputWaiting() const;

    // Settings (DockSessionSettings.cpp). Queues the commands a config needs behind
    // "settings_unlock" and in front of a "settings_display" whose answer calls done;
    // with nothing to write, calls done(Saved, "") before returning. False without a
    // link. Throws std::invalid_argument for a config the dock can't take.
    //   Saved: the listing read back holds every value written.
    //   NotSaved: message is "the dock did not answer" (an empty listing) or the keys
    //     the listing does not hold as written, comma-separated.
    //   Abandoned: the change was cut off before its listing came (message says why):
    //     a newer change, a client's console write, a firmware hand-over, no answer.
    enum class ConfigOutcome { Saved, NotSaved, Abandoned };
    using ConfigDone = std::function<void(ConfigOutcome outcome, const std::string& message)>;
    bool applyConfig(const nlohmann::json& config, ConfigDone done);
    // A change is waiting for its listing.
    bool changing() const { return change_.has_value(); }

    // What the dock said, and the JSON views of it.
    const DockState& state() const { return state_; }
    const CommandQueue& commands() const { return queue_; }
    // The stream stalled (a dock that rebooted without leaving USB) and no record has come since.
    bool streamSilent() const { return silent_; }
    nlohmann::json status() const;
    nlohmann::json config(const std::string& address) const;
    nlohmann::json firmware() const;
    nlohmann::json events() const;
    // The events recorded since the last call.
    std::vector<EventLog::Event> takeNewEvents();
    void setUsbDevices(attached::DeviceView devices);

    // The one way tests reach inside a session: to put it into a state that otherwise
    // takes a dock to reach, to drive its queue, and to read what the interface keeps
    // to itself. Nothing in the service uses it.
    struct ForTests {
        DockSession& session;

        // Linked without the start-up questions.
        void useLink(std::shared_ptr<SerialLink> link) { session.takeLink(std::move(link)); }
        // As if the stream had been started (or refused), without a word to the dock.
        void markStreaming(bool on) {
            session.streaming_ = on;
            if (on) session.lastRecordAt = std::chrono::steady_clock::now();
        }
        // As if a client held the console until then, with these bytes waiting.
        void holdConsole(std::chrono::steady_clock::time_point until, std::string pending = {}) {
            session.consoleUntil_ = until;
            session.pendingConsole_ = std::move(pending);
        }
        void enqueue(std::string text, std::function<void(const std::vector<std::string>&)> onReply, int retries) {
            session.enqueue(std::move(text), std::move(onReply), retries);
        }
        void pump() { session.pump(); }
        void askBoard(int retries, bool front) { session.askBoard(retries, front); }
        void scheduleWatchdog() { session.scheduleWatchdog(); }
        DockState& state() { return session.state_; }
        CommandQueue& commands() { return session.queue_; }
        CommandQueue::ForTests framing() { return {session.queue_}; }
        const EventLog& eventLog() const { return session.events_; }
        const Timings& timings() const { return session.timing; }
        bool linked() const { return session.link_ != nullptr; }
        bool streaming() const { return session.streaming_; }
        // Client bytes waiting for the dock to leave stream mode.
        const std::string& pendingConsole() const { return session.pendingConsole_; }
        std::chrono::steady_clock::time_point consoleUntil() const { return session.consoleUntil_; }
        // The settings are still to be read again.
        bool rereadWanted() const { return session.rereadWanted_; }
    };

private:
    using Command = CommandQueue::Command;
    // Re-reads without a listing before the one warning about it; from then on the
    // watchdog ticks between tries double, up to kRereadMostTicks.
    static constexpr int32_t kRereadTriesBeforeWarning = 3;
    static constexpr int32_t kRereadMostTicks = 16;
    // A board claiming more ports than this is not believed.
    static constexpr int32_t kMaxBoardPorts = DockState::kMaxPorts;

    // Command queue and reply framing.
    void enqueue(std::string text, std::function<void(const std::vector<std::string>&)> onReply, int retries);
    void pump();
    void handleLine(const std::string& line);

    // Board map, stream and watchdog.
    void askBoard(int retries, bool front);
    void startStream();
    void stopStream();
    void scheduleWatchdog();
    void watchdogTick();
    // A streaming dock has sent no record for three intervals, and for silentStream at least.
    bool streamStalled() const;
    // "settings_display": its listing is taken also when it comes late. Each one
    // asked for gets a number after those of the writes queued before it, which its
    // listing therefore shows; onReply has it too.
    using ListingReply = std::function<void(uint64_t number, const std::vector<std::string>& lines)>;
    Command settingsListing(ListingReply onReply);
    void readSettings(uint64_t number, const std::vector<std::string>& lines);
    // The answer of a command whose reply is not read: one that is plainly another
    // command's puts the console out of step.
    void noteOthersAnswer(const std::vector<std::string>& lines);
    // Notes a stream the session did not ask for when this line is one of its records.
    void noteUnaskedStream(const std::string& line);
    // "q" to a dock noted streaming unasked.
    void quitUnaskedStream();
    void settingsReadBack(uint64_t serial, uint64_t number, const std::vector<std::string>& lines);
    // Reports the change under way, if any, as abandoned; the settings are read again
    // once the console is free.
    void abandonChange(const std::string& why);
    // Takes a settings listing, the answer of the listing numbered `number` (0: one the
    // session cannot tell); false (nothing taken) when it lists no setting.
    bool takeListing(const std::vector<std::string>& lines, uint64_t number);
    // Asks for the settings again after a change that ended without its listing, when
    // nothing else is queued or in flight; the watchdog asks again until a listing comes.
    void rereadSettings();
    // A re-read that got no listing; the warning after a few.
    void rereadFailed();
    // Writes the client bytes held back during the pause after "q".
    void flushConsole();
    // Client bytes to the link; the hold runs until consoleHold after they have left.
    void writeToDock(std::string bytes);
    void resumeAfterHold();
    // "q" to the dock: nothing more goes out until it has left stream mode.
    void writeQuit();
    // Runs step once what was written to the link so far has left for the port (at once
    // without an open link); never after the session is gone or has another link.
    void whenWritten(std::function<void()> step);
    void takeLink(std::shared_ptr<SerialLink> link);
    // Ends everything the session does on its link and releases it.
    void letLinkGo();
    // A stream record; false for a line that is none.
    bool handleStreamLine(const std::string& line);
    void recordEvent(const cli::StreamRecord& record);

    std::string id_;
    Timings timing;
    std::shared_ptr<SerialLink> link_;
    DockState state_;
    EventLog events_;
    CommandQueue queue_;
    GuardedTimer watchdogTimer;
    // The pause after "q" before a client's bytes or a settings change go.
    GuardedTimer settleTimer;
    std::chrono::steady_clock::time_point consoleUntil_{};
    std::string pendingConsole_;
    // A client's hold may be keeping queued commands back.
    bool heldBack_ = false;
    // Client writes handed to the link and not yet gone to the port.
    int32_t clientWritesOut_ = 0;
    // The start of a UTF-8 character whose rest has not been read yet.
    std::string utf8Carry_;
    // One setting a change writes, and its place among the settings lines asked for
    // (see settingsListing).
    struct Write : settings::Write {
        uint64_t number = 0;
    };
    // The settings change waiting for its listing.
    struct Change {
        uint64_t serial = 0;
        ConfigDone done;
        std::vector<Write> writes;
        // Out of step, listings came that could not be told from older ones.
        bool passedOver = false;
    };
    // The keys a change ending without its listing wrote are unknown until a re-read.
    void doubtWritten(const Change& change);
    // Whether a listing holds everything the change wrote.
    static bool holdsAll(const Change& change, const std::vector<std::string>& lines);
    std::optional<Change> change_;
    uint64_t changes_ = 0;
    // Settings lines asked for (writes and listings), numbered in the order they are
    // queued, which is the order they go out.
    uint64_t settingsLines_ = 0;
    // Keys written by changes that ended without their listing, with the number of the
    // last such write, until a listing asked for after it comes.
    std::map<std::string, uint64_t> unsure_;
    // The settings are to be read again: a change ended without its listing, or the
    // start-up read got none.
    bool rereadWanted_ = false;
    // Re-reads in a row that got no listing.
    int32_t rereadTries_ = 0;
    // Watchdog ticks to let pass before the next re-read.
    int32_t rereadWait_ = 0;
    bool streaming_ = false;
    // The dock sent records while the stream was off on our side.
    bool unaskedStream_ = false;
    int32_t unnamedTicks = 0;
    // When the stream was started or last sent a record.
    std::chrono::steady_clock::time_point lastRecordAt{};
    bool silent_ = false;
    // "q"s queued on the link and not yet written: the quiet after them has not begun.
    int32_t quitsUnwritten_ = 0;
    // Counts the links taken, so that a step of an earlier one does nothing.
    uint64_t linkNumber_ = 0;
    // Steps the link runs after writing may outlive the session; this tells.
    std::shared_ptr<char> alive_;
};

}  // namespace tavrel
