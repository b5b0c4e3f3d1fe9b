#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "dock/GuardedTimer.h"

namespace tavrel {

// The console's command queue: one command in flight at a time, its reply framed
// by the ">>" prompt, a reply time-out and retries after a pause. It knows the
// port only through its hooks, and what a line means only through the line hook:
// the session decides whether a line is a stream record, and hands every other
// line back through addReplyLine. Which line written to the dock an answer belongs
// to is decided here and nowhere else (see Written below).
class CommandQueue {
public:
    using ReplyHandler = std::function<void(const std::vector<std::string>&)>;

    // The lines of an answer that came after its command was given up on; true when
    // they were its answer. An answer opened by the command's echo is its answer
    // whatever this says; one without an echo is offered and may be declined.
    using LateHandler = std::function<bool(const std::vector<std::string>&)>;

    struct Command {
        std::string text;      // without line end
        ReplyHandler onReply;  // may be empty
        int32_t retries = 0;   // sends after the first
        // Called instead of onReply when the last attempt got no prompt; may be empty.
        std::function<void()> onGiveUp;
        // A missing prompt is the owner's to report: no warning is logged for it.
        bool quiet = false;
        // Takes an answer that comes after the time-out; empty: such an answer is dropped.
        LateHandler onLateReply;
    };

    struct Hooks {
        std::function<bool()> linked;                   // a port to write to
        std::function<void(const std::string&)> write;  // bytes to the dock
        std::function<bool()> held;                     // a client holds the console
        std::function<void(const std::string&)> line;   // each received line, as it came
        // Runs the step once the bytes written so far have left for the port; empty: at once.
        std::function<void(std::function<void()>)> written;
    };

    // An unterminated line longer than this is garbage: it is dropped up to its line feed.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    // id names the dock in log lines.
    CommandQueue(asio::io_context& io, std::string id, std::chrono::milliseconds replyTimeout,
                 std::chrono::milliseconds retryPause, Hooks hooks);
    ~CommandQueue();

    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    void push(Command command);
    void pushFront(Command command);
    // Sends the next command when none is in flight, a port is there, nobody holds the
    // console and the quiet time after a "q" is over (the pump waits for its end).
    void pump();
    // Nothing is sent before then: the dock is still leaving stream mode. Replaces an
    // earlier hold; time_point::max() holds until the next call.
    void holdUntil(std::chrono::steady_clock::time_point until);
    bool quiet() const { return std::chrono::steady_clock::now() < notBefore; }
    std::chrono::steady_clock::time_point quietUntil() const { return notBefore; }
    // A line written past the queue ("q", "stream 1000"; without line end) that the dock
    // answers with a prompt of its own: that prompt, and whatever the dock sends before
    // it, belongs to no queued command. The next command waits for it, for a reply
    // time-out at most; one that did not come by then is given up on.
    void expectPrompt(const std::string& line);
    // The same for a line still waiting behind earlier bytes: its prompt is owed from
    // now on (a loaded loop may read it before it learns that the line has left), and
    // waited for without an end until promptLineLeft(the id returned) starts its
    // reply time-out.
    uint64_t owePrompt(const std::string& line);
    void promptLineLeft(uint64_t id);
    // Forgets every line written but the command in flight: they were never written
    // (the link went away).
    void forgetPrompts();
    // Prompts still owed to lines written past the queue, and not yet given up on.
    bool awaitingPrompt() const;
    // Cuts received bytes into lines for the line hook; a prompt at the start of a line,
    // finished or not, completes the reply.
    void onData(std::string_view bytes);
    // A received line that is no stream record: an echo, or a line of an answer.
    void addReplyLine(std::string line);
    // The prompt: it ends the answer being received.
    void completeReply();
    // The reply time-out: the command goes again after a pause while it has retries left.
    void onTimeout();

    // Drops the waiting commands.
    void clear();
    // Forgets the command in flight and what it had received.
    void dropInFlight();
    // Drops the received bytes not yet cut into lines.
    void dropBuffered();
    // Forgets everything and arms nothing.
    void stop();

    bool busy() const { return current.has_value(); }
    const std::deque<Command>& waiting() const { return queue; }
    int32_t consecutiveTimeouts() const { return timeouts; }

    // What tests read of the framing that the interface keeps to itself. Nothing in the
    // service uses it.
    struct ForTests {
        CommandQueue& queue;

        Command* inFlight() const { return queue.current ? &*queue.current : nullptr; }
        // Lines collected for the command in flight.
        const std::vector<std::string>& replyLines() const { return queue.lines; }
        // Received bytes not yet cut into lines.
        const std::string& buffered() const { return queue.rxBuffer; }
    };

private:
    // A line written to the dock whose answer has not been seen to its end.
    //
    // The dock reads its console one line at a time and answers each in full before it
    // reads the next: the line's echo (on most firmware), its reply lines, its prompt.
    // So what arrives belongs to the oldest line still owed an answer, and an answer
    // to a line tells that every line written before it has been answered, or never
    // will be. Order alone cannot tell a line the dock dropped from one it answers
    // late; the echo can: on a dock seen to echo, a line it repeats opens that line's
    // answer, which ends at the next prompt.
    struct Written {
        enum class State {
            InFlight,  // the command in flight
            Owed,      // written past the queue; its prompt is waited for until deadline
            GivenUp,   // no prompt in time: its answer may still come, or never
        };
        uint64_t id = 0;
        std::string text;
        State state = State::InFlight;
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        LateHandler onLate;  // a command given up on: takes its late answer
    };
    using WrittenList = std::deque<Written>;

    // One received line: its leading prompts, then the rest to the line hook. False when
    // the queue's owner is gone.
    bool takeLine(const std::string& line);
    uint64_t remember(std::string text, Written::State state);
    WrittenList::iterator find(uint64_t id);
    // The line whose answer this echo opens; 0 when it is no echo.
    uint64_t echoOf(const std::string& line);
    // The echo of a line: its answer begins, and the lines before it are done with.
    void openAnswer(uint64_t line, std::string echo);
    // Forgets the lines written before this one, which the dock has done with. Earlier
    // tries of the same command given up on stay when keepTries is set: the answer
    // taken may have been theirs, and the dock answers every try it read.
    void doneBefore(uint64_t line, bool keepTries);
    // The same, and the line itself is answered.
    void doneWith(uint64_t line, bool keepTries);
    // The oldest line given up on that takes a late answer; end() when none does.
    WrittenList::iterator lateTaker();
    // The prompt of an answer opened by the echo of a line not in flight.
    void endOpenAnswer(uint64_t line);
    // The prompt of the command in flight.
    void completeInFlight();
    // A prompt with nothing in flight and no echo before it: the late answer of a
    // command given up on, when it takes the lines, else the prompt owed to the oldest
    // line written past the queue.
    void strayPrompt();
    // Owed prompts whose time is up are given up on.
    void dropLatePrompts(std::chrono::steady_clock::time_point now);
    // A pump waiting for an owed prompt looks again.
    void wakePump();
    // A few lines given up on are remembered, the oldest forgotten first.
    void forgetOldGivenUp();

    std::string id;
    std::chrono::milliseconds replyTimeout;
    std::chrono::milliseconds retryPause;
    Hooks hooks;
    GuardedTimer replyTimer;
    GuardedTimer retryTimer;
    // Pumps at the end of the quiet time after a "q".
    GuardedTimer quietTimer;
    std::chrono::steady_clock::time_point notBefore{};
    // Lines written and not yet answered, oldest first.
    WrittenList written;
    uint64_t writes = 0;
    // The line whose echo opened the answer being received (0: none).
    uint64_t answering = 0;
    static constexpr std::size_t kMaxGivenUp = 8;
    // An answer nobody waits for is no listing past this many lines.
    static constexpr std::size_t kMaxLateLines = 256;
    // A line has come back as its echo.
    bool echoing = false;
    std::deque<Command> queue;
    std::optional<Command> current;
    // The entry of the command in flight in `written`.
    uint64_t currentId = 0;
    // Counts sends, so that the time-out of a dropped command is never armed for another.
    uint64_t sends = 0;
    // The lines of the answer being received: the echo's, else the command in flight's,
    // else a late answer's that a command given up on may take.
    std::vector<std::string> lines;
    // Received bytes were dropped since the last prompt: the answer under way is not whole.
    bool cut = false;
    std::string rxBuffer;
    // Bytes of an over-long line are being dropped until its line feed.
    bool discardingLine = false;
    int32_t timeouts = 0;
    // Handlers and hooks may destroy the queue's owner; this tells.
    std::shared_ptr<char> alive;
};

}  // namespace tavrel
