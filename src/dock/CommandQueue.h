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
// the session decides whether a line is a stream record or part of a reply.
class CommandQueue {
public:
    using ReplyHandler = std::function<void(const std::vector<std::string>&)>;

    struct Command {
        std::string text;      // without line end
        ReplyHandler onReply;  // may be empty
        int32_t retries = 0;   // sends after the first
        // Called instead of onReply when the last attempt got no prompt; may be empty.
        std::function<void()> onGiveUp;
        // A missing prompt is the owner's to report: no warning is logged for it.
        bool quiet = false;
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
    // time-out at most; one that did not come by then is forgotten.
    void expectPrompt(const std::string& line);
    // The same for a line still waiting behind earlier bytes: its prompt is owed from
    // now on (a loaded loop may read it before it learns that the line has left), and
    // waited for without an end until promptLineLeft(the debt returned) starts its
    // reply time-out.
    uint64_t owePrompt(const std::string& line);
    void promptLineLeft(uint64_t debt);
    // Owes nothing any more: the lines were never written (the link went away).
    void forgetPrompts();
    // Prompts still owed to lines written past the queue, and not yet given up on.
    bool awaitingPrompt() const;
    // Cuts received bytes into lines for the line hook; a prompt at the start of a line,
    // finished or not, completes the reply.
    void onData(std::string_view bytes);
    // A line of the reply to the command in flight.
    void addReplyLine(std::string line);
    // The prompt: the command in flight gets its reply lines, the next one goes.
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
    // The dock sends each line back before it answers it.
    bool echoes() const { return echoing; }
    // The line is the text of one of the last commands sent.
    bool sentLately(std::string_view line) const;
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
    // One received line: its leading prompts, then the rest to the line hook. False when
    // the queue's owner is gone.
    bool takeLine(const std::string& line);
    // Forgets the owed prompts whose time is up.
    void dropLatePrompts(std::chrono::steady_clock::time_point now);
    // A prompt with nothing in flight: the answer to a line written past the queue.
    void payPrompt();
    // A line received with nothing in flight: perhaps the echo of an owed line, or the
    // start of a late answer.
    void noteEcho(std::string_view line);
    // A line sent whose answer did not come in time: it may still come.
    void noteOverdue(std::string line);
    // On a dock that echoes: whether the line opens the late answer to an overdue line,
    // which then ends at the next prompt without ending anything else.
    bool startsLateAnswer(std::string_view line);

    std::string id;
    std::chrono::milliseconds replyTimeout;
    std::chrono::milliseconds retryPause;
    Hooks hooks;
    GuardedTimer replyTimer;
    GuardedTimer retryTimer;
    // Pumps at the end of the quiet time after a "q".
    GuardedTimer quietTimer;
    std::chrono::steady_clock::time_point notBefore{};
    // A prompt owed to a line written past the queue, waited for until its deadline.
    struct OwedPrompt {
        uint64_t debt = 0;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };
    // Oldest first: the dock answers in the order it reads.
    std::deque<OwedPrompt> owed;
    uint64_t debts = 0;
    // The owed line whose echo came last since the last prompt (0: none).
    uint64_t echoed = 0;
    // Lines sent (commands and lines written past the queue) that got no prompt in time,
    // oldest first; a few at most.
    static constexpr std::size_t kMaxOverdue = 8;
    std::deque<std::string> overdue;
    // The texts of the last commands sent, oldest first.
    static constexpr std::size_t kMaxSent = 16;
    std::deque<std::string> sent;
    // A line has come back as its echo.
    bool echoing = false;
    // The echo of the command in flight has come.
    bool echoSeen = false;
    // The lines until the next prompt are a late answer to an overdue line.
    bool lateAnswer = false;
    std::deque<Command> queue;
    std::optional<Command> current;
    // Counts sends, so that the time-out of a dropped command is never armed for another.
    uint64_t sends = 0;
    std::vector<std::string> lines;
    std::string rxBuffer;
    // Bytes of an over-long line are being dropped until its line feed.
    bool discardingLine = false;
    int32_t timeouts = 0;
    // Handlers and hooks may destroy the queue's owner; this tells.
    std::shared_ptr<char> alive;
};

}  // namespace tavrel
