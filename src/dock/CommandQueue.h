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
// port only through its hooks, and what a line means only through them: the
// session decides whether a line is a stream record and hands every other line
// back through addReplyLine, and tells which lines belong to a settings listing.
// Which line written to the dock an answer belongs to is decided here and nowhere
// else (see Written below).
class CommandQueue {
public:
    using ReplyHandler = std::function<void(const std::vector<std::string>&)>;
    // The lines of a settings listing.
    using ListingHandler = std::function<void(const std::vector<std::string>&)>;

    // What a received line is to a settings listing, the one answer whose content
    // decides whose it is: the listing command's echo, one setting, or neither.
    enum class ListingPart { None, Head, Entry };

    struct Command {
        std::string text{};      // without line end
        ReplyHandler onReply{};  // may be empty
        int32_t retries = 0;     // sends after the first
        // Called instead of onReply when the last attempt got no prompt; may be empty.
        std::function<void()> onGiveUp{};
        // A missing prompt is the owner's to report: no warning is logged for it.
        bool quiet = false;
        // Set for a command the dock answers with a settings listing. Such a command
        // takes no answer but a listing or one opened by its own echo, and a listing
        // that comes after it was given up on is handed here.
        ListingHandler onLateListing{};
        // For such a command in flight: whether a listing that comes for it now is its
        // own. One it declines answered a line this queue does not know of and goes to
        // the stray-listing hook; the command waits on. Empty: every one is.
        std::function<bool(const std::vector<std::string>&)> owns{};
        // Set by the queue when the command first goes out; its tries share it.
        uint64_t firstSend = 0;
    };

    struct Hooks {
        std::function<bool()> linked;                   // a port to write to
        std::function<void(const std::string&)> write;  // bytes to the dock
        std::function<bool()> held;                     // a client holds the console
        std::function<void(const std::string&)> line;   // each received line, as it came
        // Runs the step once the bytes written so far have left for the port; empty: at once.
        std::function<void(std::function<void()>)> written;
        // What a received (trimmed) line is to a settings listing; empty: nothing.
        std::function<ListingPart(const std::string&)> listingPart;
        // A whole listing that no line known here is owed: it answered a line written
        // before this queue began, or one it has forgotten. It still tells what the dock
        // held when it sent it. May be empty.
        std::function<void(const std::vector<std::string>&)> strayListing;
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

    // In step: every answer can be told apart by the lines written here. A new queue
    // is; it is out of step once an answer turns up that no line known here owes (a
    // listing nobody waits for, a listing command answered otherwise with nothing owed
    // before it), once its first line of all goes unanswered in time, or when its
    // owner says so: the dock may then still owe answers to lines written before, and
    // nothing it sends can tell when it has done. Only stop() starts over.
    bool inStep() const { return inStep_; }
    void markOutOfStep() { inStep_ = false; }

    // What tests read of the framing that the interface keeps to itself. Nothing in the
    // service uses it.
    struct ForTests {
        CommandQueue& queue;

        Command* inFlight() const { return queue.current ? &*queue.current : nullptr; }
        // Lines of the answer being received.
        const std::vector<std::string>& replyLines() const { return queue.answer.lines; }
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
    // late, so each answer is read whole, up to its prompt, and then matched:
    //  1. A settings listing (two setting lines or more, or one after the listing
    //     command's echo) answers the oldest listing command still owed one, given up
    //     on or in flight, whatever line seemed to open it. One that no line here is
    //     owed goes to the stray-listing hook. So no listing is taken for the answer of
    //     another line, nor an earlier listing for a later one's, and none is lost.
    //  2. Any other answer is the line's whose echo opens it, the oldest that reads so:
    //     a line given up on, one written past the queue, the command in flight (or an
    //     earlier try of it). Lines before the echo answered earlier lines.
    //  3. Without an echo it is the command in flight's, except that a listing command
    //     takes nothing but a listing or its echo's answer: it leaves the answer to the
    //     oldest line written before it. With nothing in flight the oldest line still
    //     owed one takes it.
    // A line given up on stays owed until an answer settles it: one it takes, or a
    // later line's that the dock can only send after it (an echo, a listing). When the
    // command in flight takes an answer without its echo while such a line is owed,
    // either may have been answered: the command's line stays owed for the other.
    // One setting line and nothing else is a listing only when no line before the
    // listing command in flight is owed: otherwise it reads as a write's echo.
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
        // The command it is a try of (its first send's id); 0 past the queue.
        uint64_t command = 0;
        // A listing command's line.
        bool listing = false;
        ListingHandler onLate;  // a listing command given up on: takes its late listing
    };
    using WrittenList = std::deque<Written>;

    // The answer being received: every line since the last prompt.
    struct Answer {
        std::vector<std::string> lines;
        // Bytes of it were dropped: it is no whole listing.
        bool cut = false;
    };
    // Where a line of an answer is the echo of a line written: its index, and the line's id.
    using Openers = std::vector<std::pair<std::size_t, uint64_t>>;

    // One received line: its leading prompts, then the rest to the line hook. False when
    // the queue's owner is gone.
    bool takeLine(const std::string& line);
    uint64_t remember(std::string text, Written::State state);
    WrittenList::iterator find(uint64_t id);
    ListingPart partOf(const std::string& line) const;
    // The ids of the lines an answer's lines are echoes of, in the order written.
    Openers openersOf(const std::vector<std::string>& lines);
    // The line (at or after `from`) whose echo this is; 0 when it is no echo.
    uint64_t echoOf(const std::string& line, WrittenList::iterator from);
    // Whether the line is the command in flight or an earlier try of it.
    bool ofCommandInFlight(const Written& line) const;
    // The oldest listing command still owed a listing (the command in flight for an
    // earlier try of it); 0 when none is.
    uint64_t oldestOwedListing();
    bool isListing(const Answer& answer);
    // The prompt has come: the answer is matched to its line.
    void settle(Answer answer);
    void listingCame(std::vector<std::string> lines);
    // A listing command in flight got an answer that is not its: the oldest line
    // written before it takes it.
    void notItsAnswer();
    // The command in flight got its answer. Confirmed (by its echo, by a listing): the
    // lines before it are done with; otherwise they may still answer.
    void completeInFlight(std::vector<std::string> lines, bool confirmed);
    // Whether the answer under way may still matter once a command goes out: a listing
    // on its way, or an earlier line's late answer.
    bool answerMatters() const;
    // Forgets the lines written before this one, which the dock has done with. Earlier
    // tries of the same command given up on stay when keepTries is set: the answer
    // taken may have been theirs, and the dock answers every try it read.
    void doneBefore(uint64_t line, bool keepTries);
    // The same, and the line itself is answered.
    void doneWith(uint64_t line, bool keepTries);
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
    // Enough for every line a dock may owe while it answers late; a dock that never
    // prompts must not make the list grow.
    static constexpr std::size_t kMaxGivenUp = 32;
    // An answer longer than this is garbage: its lines are dropped, and it is not whole.
    static constexpr std::size_t kMaxAnswerLines = 1024;
    bool inStep_ = true;
    // An answer was matched to a line written here.
    bool answered = false;
    std::deque<Command> queue;
    std::optional<Command> current;
    // The entry of the command in flight in `written`.
    uint64_t currentId = 0;
    // Counts sends, so that the time-out of a dropped command is never armed for another.
    uint64_t sends = 0;
    Answer answer;
    std::string rxBuffer;
    // Bytes of an over-long line are being dropped until its line feed.
    bool discardingLine = false;
    int32_t timeouts = 0;
    // Handlers and hooks may destroy the queue's owner; this tells.
    std::shared_ptr<char> alive;
};

}  // namespace tavrel
