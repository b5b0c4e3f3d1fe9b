#pragma once

// A simulated dock console on a pseudo-terminal: the other end of the service's
// control port. One thread per dock reads the command lines the program writes,
// answers them the way the dock's firmware does and, while streaming, prints the
// record lines (B, C and P per port, V, T per event, E) on the stream interval.
//
//     tavtest::TempDir dir;
//     tavtest::DockSim dock(dir.str() + "/ttyUSB0");      // 4 ports, plugged, answering
//     tavtest::DockSim::Port charging;                    // field texts as printed
//     charging.state = "C";
//     charging.milliamps = "512";
//     dock.setPort(3, charging);
//     dock.addEvent({5121, "attach", 3});                 // "T tm=5121 type=attach port=3"
//     dock.silence("bd", 2);                              // the next two "bd" get nothing
//     dock.setPrompt(tavtest::DockSim::Prompt::Bare);     // ">>" instead of ">> "
//     ... open dock.linkPath() like a real port ...
//     ASSERT_TRUE(dock.waitForCommand("stream 1000", 5s));
//     EXPECT_EQ(dock.commands()[0], "bd");
//     dock.unplug();                                      // the program sees EIO / hang-up
//     dock.plug();                                        // a new terminal behind the same link
//
// Out of the box: echo on, prompt ">> ", the board map of the fixture USB tree's dock
// (top hub 1 with the inner hubs on ports 1, 2 and the console on port 4; dock port i
// on hub 2 + (i-1)/4, hub port (i-1)%4 + 1), the settings local_name
// "local", product_name "Desk dock", sync_chrg all "0", remap_ports "0 1 ...", the
// identity CK10 / 1020 / 0042 / 2.4.1 / 1.1, readings with uptime 5000 (standing
// still unless Readings::uptimeRuns), every port in standby.
//
// Settings: "settings_unlock" lets "settings_set <key> <value>" change what
// "settings_display" lists (and the listing locks them again); a value the firmware
// can't take is refused with "*E 4" and left as it was: a "local_name" longer than
// kMaxNameBytes, a "sync_chrg" that is not one "0" or "1" per port it holds. Records always begin on a
// line of their own; only Prompt::Glued runs a record into the prompt.
//
// Every setter is thread-safe and takes effect from the next answer or record set.
// Every command received is logged (without its line end), also while the dock
// is silent, so tests can assert on what the program wrote. Waits are bounded; they
// block the calling thread, so a test that runs the program's event loop on its own
// thread polls commands() between turns of the loop instead.
//
// Nobody reading: like a UART, what can't be written within half a second is lost.

#include "support/Pty.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class DockSim {
public:
    // How the dock prints its prompt after an answer.
    enum class Prompt {
        Bare,   // ">>"            (no line end; the usual firmware prompt)
        Blank,  // ">> "           (prompt and a blank)
        Line,   // ">>\r\n"        (a whole prompt line)
        Glued,  // ">>B uptime=.." (the prompt runs into a board record, whose rest follows
                //  in a later write)
    };

    // How a refused command is answered.
    enum class Refusal {
        Code,      // "*E 12"
        NotValid,  // "'<command>' is not valid"
        Value,     // "*E value refused" (a settings value the firmware won't hold)
    };

    // The "V" record. Empty fields are left out of the record.
    struct Identity {
        std::string model = "CK10";
        std::string hardwareId = "1020";
        std::string serial = "0042";
        std::string firmware = "2.4.1";
        std::string bootloader = "1.1";
        std::string ports = "4";
    };

    // The "B" record, texts as the dock prints them ("x" = not available,
    // empty = left out).
    struct Readings {
        std::optional<int64_t> uptime = 5000;  // seconds; left out when empty
        bool uptimeRuns = false;               // advance the uptime with the clock
        std::string v5 = "5.08", v5min = "5.01", v5max = "5.12", v5flags;
        std::string t = "31.5", tmin = "24.0", tmax = "33.5", tflags;
        std::string host = "1";
    };

    // One dock port: its "C" (capabilities) and "P" (state) records. Empty
    // fields are left out of the record.
    struct Port {
        std::string powerDelivery = "1";  // "pd"
        std::string maxWatts = "27";      // "maxw"
        std::string map;                  // "map"
        std::string state = "B";          // "st"
        std::string milliamps = "0";      // "ma"
        std::string wattHours;            // "wh"
        std::string attachedSeconds;      // "tatt"
        std::string fullSeconds;          // "tful"
        bool capabilities = true;         // print the "C" record
        bool live = true;                 // print the "P" record
    };

    // One "T" record, repeated on every interval like the firmware's event ring.
    struct Event {
        int64_t tm = 0;
        std::string type;
        std::optional<int> port;
    };

    // Plugs a fresh terminal at linkPath (a symlink) and starts the dock's thread.
    explicit DockSim(std::string linkPath, int ports = 4);
    ~DockSim();
    DockSim(const DockSim&) = delete;
    DockSim& operator=(const DockSim&) = delete;

    const std::string& linkPath() const { return linkPath_; }

    // --- the dock's state ------------------------------------------------------
    void setIdentity(Identity identity);
    Identity identity() const;
    // false: a dock that never prints its "V" record (it never names itself).
    void setNamed(bool named);
    void setReadings(Readings readings);
    void setPort(int port, Port state);
    void removePort(int port);
    void addEvent(Event event);
    void clearEvents();
    // Record lines printed as they are after the others on every interval.
    void setExtraRecords(std::vector<std::string> lines);
    // The "bd" answer, line by line (replaces the map made from the port count).
    void setBoardReply(std::vector<std::string> lines);
    // The settings listed by "settings_display" ("settings_set <key> <value>" each).
    void setSettings(std::map<std::string, std::string> settings);
    std::map<std::string, std::string> settings() const;
    // The "host" answer lines.
    void setHostReply(std::vector<std::string> lines);

    // --- console behaviour -----------------------------------------------------
    void setPrompt(Prompt prompt);
    void setEcho(bool on);
    // With echo on, only the lines for which `which` holds are echoed (empty: all). It is
    // asked once per line read, on the dock's thread under its lock: it must not call the dock.
    void setEchoed(std::function<bool(const std::string& line)> which);
    // Every received byte echoed at once, as a terminal does, instead of each line
    // echoed with its answer: bytes without a line end come back too.
    void setCharacterEcho(bool on);
    // Every output in single-byte writes, a short pause apart.
    void setOneByteWrites(bool on);
    // Print records at this interval whatever "stream <ms>" asks (0: as asked).
    void forceInterval(std::chrono::milliseconds interval);
    // false: the dock stops reading its console; what the program writes waits in the
    // terminal and then in the program. true again: it reads at its pace.
    void setReading(bool on);
    // Reads at most this many bytes a second, as a dock on a real line does (115200 baud:
    // 11520); 0: as fast as they come.
    void setReadPace(size_t bytesPerSecond);
    // A busy board: every answer (echo, lines and prompt) comes this long after its
    // command, in order; records are not held up. 0: at once.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // Each line's answer this long after the line is read (at least the answer delay);
    // empty: none. Asked once per line read, on the dock's thread under its lock: it must
    // not call the dock.
    void setLatency(std::function<std::chrono::milliseconds(const std::string& line)> latency);
    // true: no answer overtakes an earlier one, as a dock that answers one command at a
    // time; a late answer holds back the answers after it. false: each answer goes when
    // it is due.
    void setAnswersInOrder(bool on);
    // A dock some earlier program left streaming: records at this interval from now on,
    // without a "stream" command.
    void leaveStreaming(std::chrono::milliseconds interval);

    // --- faults (times: how many of the next such commands; -1 = every one) ---
    // The command word is the first word of the line ("bd", "stream", ...).
    void silence(const std::string& word, int times = -1);  // no echo, no answer, no prompt
    void late(const std::string& word, std::chrono::milliseconds delay, int times = -1);
    void emptyReply(const std::string& word, int times = -1);  // echo and prompt only
    void unprompted(const std::string& word, int times = -1);  // echo and answer, no prompt
    void refuse(const std::string& word, Refusal how, int times = -1);
    void clearFaults();
    // The whole dock goes quiet: no answers, no records (commands are still logged).
    void setSilent(bool on);
    // Streaming is accepted but no record is ever printed.
    void setRecordsMuted(bool on);

    static constexpr size_t kMaxNameBytes = 32;

    // Raw output, written on the dock's thread in order with everything else.
    void sendRaw(std::string bytes);
    // n bytes of noise (never a line feed, a carriage return or '>') and a line end.
    void sendGarbage(size_t n, unsigned seed = 1);
    // One line of n bytes; with terminate, a line end follows.
    void sendLongLine(size_t n, bool terminate = true);

    // Closes the terminal (the program's port fails) / makes a new one.
    void unplug();
    void plug();
    bool plugged() const;

    // --- what the dock saw -----------------------------------------------------
    std::vector<std::string> commands() const;
    // Every byte the program wrote, as received.
    std::string received() const;
    size_t countOf(const std::string& command) const;
    // Index (>= from) of the first command in log equal to text; nullopt when there is none.
    static std::optional<size_t> findCommand(const std::vector<std::string>& log, const std::string& text,
                                             size_t from = 0);
    // Index (>= from) of the first logged command equal to text; nullopt on time-out.
    std::optional<size_t> waitForCommand(const std::string& text, std::chrono::milliseconds timeout,
                                         size_t from = 0) const;
    // Waits until the log satisfies the predicate; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds timeout) const;
    // Waits until at least n commands are logged.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout) const;
    // Answers read and not yet sent (a late answer, and those it holds back).
    size_t answersOwed() const { return answersOwed_.load(); }
    // commands() with the time each line was complete.
    struct Logged {
        std::chrono::steady_clock::time_point at;
        std::string text;
        bool streaming = false;  // the dock was streaming when the line came
    };
    std::vector<Logged> timedCommands() const;
    void clearLog();

    bool streaming() const;
    int64_t streamIntervalMs() const;
    // Record sets printed since the stream was last started.
    int recordSets() const;
    // Waits until at least n record sets went out since the stream was last started.
    bool waitForRecordSets(int n, std::chrono::milliseconds timeout) const;

private:
    // Runs change under the lock; every setter is one of these.
    template <typename Change>
    void locked(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
    }
    template <typename T, typename V>
    void assign(T& member, V&& value) {
        locked([&] { member = std::forward<V>(value); });
    }

    enum class FaultKind { Silent, Late, Empty, Refuse, NoPrompt };
    struct Fault {
        FaultKind kind;
        int times;
        std::chrono::milliseconds delay{0};
        Refusal refusal = Refusal::Code;
    };
    struct Timed {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
        std::string tail;  // written a moment after bytes
    };

    void run();
    void post(std::function<void()> task);
    void runOnThread(std::function<void()> task);
    void wake();
    void onBytes(const char* data, size_t n);
    void onLine(const std::string& line);
    std::optional<Fault> takeFault(const std::string& word);
    std::vector<std::string> answer(const std::string& line, const std::string& word, bool& refused);
    // Whether the firmware takes this settings value (mutex_ held).
    bool acceptable(const std::string& key, const std::string& value) const;
    std::string promptText(std::string& tail);
    std::string recordSet();
    std::string boardRecord();
    void output(const std::string& bytes);
    void output(const std::string& bytes, const std::string& tail);
    bool writeNow(const std::string& bytes);

    std::string linkPath_;
    Pty pty_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;

    // Guarded by mutex_.
    Identity identity_;
    bool named_ = true;
    Readings readings_;
    std::chrono::steady_clock::time_point uptimeBase_;
    std::map<int, Port> ports_;
    std::vector<Event> events_;
    std::vector<std::string> extraRecords_;
    std::vector<std::string> boardReply_;
    std::map<std::string, std::string> settings_;
    std::vector<std::string> hostReply_;
    Prompt prompt_ = Prompt::Blank;
    bool echo_ = true;
    std::function<bool(const std::string&)> echoed_;
    bool characterEcho_ = false;
    bool oneByte_ = false;
    bool reading_ = true;
    size_t readPace_ = 0;
    std::map<std::string, std::deque<Fault>> faults_;
    bool silent_ = false;
    bool recordsMuted_ = false;
    bool unlocked_ = false;
    bool streaming_ = false;
    int64_t intervalMs_ = 1000;
    int64_t forcedIntervalMs_ = 0;
    int recordSets_ = 0;
    std::vector<std::string> commands_;
    std::vector<std::chrono::steady_clock::time_point> commandTimes_;
    std::vector<bool> commandStreaming_;
    std::chrono::milliseconds answerDelay_{0};
    std::function<std::chrono::milliseconds(const std::string&)> latency_;
    bool inOrder_ = false;
    std::string received_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;

    // Dock thread only.
    std::string lineBuffer_;
    std::vector<Timed> timed_;
    std::chrono::steady_clock::time_point nextRecords_;
    // When the last answer was due to go out.
    std::chrono::steady_clock::time_point lastAnswerAt_;
    bool atLineStart_ = true;
    // Paced reading: bytes read since paceFrom_.
    std::chrono::steady_clock::time_point paceFrom_;
    size_t paceRead_ = 0;
    // The last read took its whole allowance: the line is busy, not idle.
    bool paceBacklog_ = false;

    // The size of timed_, for other threads.
    std::atomic<size_t> answersOwed_{0};
    std::atomic<bool> quitting_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace tavtest
