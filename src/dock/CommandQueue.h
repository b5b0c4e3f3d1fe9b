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
    // A line written past the queue ("q", "stream") that the dock answers with a prompt
    // of its own: that prompt, and whatever the dock sends before it, belongs to no
    // queued command. The next command waits for it, for a reply time-out at most.
    void expectPrompt();
    // The same for a line still waiting behind earlier bytes: its prompt is owed from
    // now on (a loaded loop may read it before it learns that the line has left), and
    // waited for without an end until promptLineLeft starts its reply time-out.
    void owePrompt();
    void promptLineLeft();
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
    const Command* inFlight() const { return current ? &*current : nullptr; }
    Command* inFlight() { return current ? &*current : nullptr; }
    const std::deque<Command>& waiting() const { return queue; }
    const std::vector<std::string>& replyLines() const { return lines; }
    const std::string& buffered() const { return rxBuffer; }
    int32_t consecutiveTimeouts() const { return timeouts; }

private:
    // One received line: its leading prompts, then the rest to the line hook. False when
    // the queue's owner is gone.
    bool takeLine(const std::string& line);

    std::string id;
    std::chrono::milliseconds replyTimeout;
    std::chrono::milliseconds retryPause;
    Hooks hooks;
    GuardedTimer replyTimer;
    GuardedTimer retryTimer;
    // Pumps at the end of the quiet time after a "q".
    GuardedTimer quietTimer;
    std::chrono::steady_clock::time_point notBefore{};
    // Prompts owed to lines written past the queue, waited for until promptDeadline.
    int32_t promptsOwed = 0;
    std::chrono::steady_clock::time_point promptDeadline{};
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
