#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "store/Records.h"

namespace tavrel::store {

class Database;
class Worker;

struct Options {
    std::filesystem::path path;
    std::int32_t retentionDays = 30;
    std::int64_t portIntervalSeconds = 60;
    std::int64_t boardIntervalSeconds = 300;
    // How long a write waits for another program's lock on the file.
    std::chrono::milliseconds busyTimeout{5000};
};

// Where the store reads the time. Stored times come from the wall clock; the
// sampling throttles and the hourly purge are measured on the steady clock, so
// a clock set back neither stops sampling nor postpones the purge.
struct Clock {
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvex Tavrel/history.sqlite
// (HOME unset or empty counts as ".").
std::filesystem::path defaultDatabasePath();

// A query refused because the store's queue is full: an expected condition
// under load, reported once per burst rather than per query.
class Busy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The history of docks, events and samples in one SQLite file. Called from one
// thread (the event loop); the file itself is read and written on the store's
// own thread, in the order of the calls, so no call waits on SQLite except
// open and flush. A failure is one "History: " warning and never
// stops the service; while the file is not open every write does nothing and
// every query gives its empty answer.
class Store {
public:
    // The answer to a query made with a completion: the result, or the failure.
    using Done = std::function<void(nlohmann::json result, std::exception_ptr failure)>;
    // Hands a completion to the thread that made the query.
    using Deliver = std::function<void(std::function<void()>)>;
    // Where a query's completion runs: handed to the caller's thread, or on the
    // store's own thread, for a caller that turns a large answer into something
    // else there and hands that over itself.
    enum class CompleteOn { Caller, StoreThread };

    explicit Store(Options options, Clock clock = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Called on the loop once the file is open, or with the reason it is unusable.
    using Opened = std::function<void(bool ok, const std::string& error)>;

    // Opens or creates the file and waits for it; false with the reason when
    // the history is unusable.
    bool open(std::string& error);
    // Opens or creates the file on the store's thread, recovering it after a
    // crash there too, and returns at once; opened runs through deliverWith.
    // Queries asked meanwhile are answered once the file is open. On failure
    // the store is closed before opened runs.
    void openInBackground(Opened opened);
    // Writes what is queued and closes the file; the store is then closed.
    void close();
    // Retention purge at most once an hour, and the WAL checkpoint.
    void maintain();
    // Where completions of queries run; without it they run on the store's thread.
    void deliverWith(Deliver deliver) { this->deliver = std::move(deliver); }

    // Recording; each does nothing while the history is not open.
    void noteDock(const std::string& dockId, const DockRecord& dock);
    // Samples the board and the ports as often as the settings say.
    void addStatus(const std::string& dockId, const StatusRecord& status);
    void addEvent(const std::string& dockId, const EventRecord& event);

    // Queries, answered later through a completion, after everything queued
    // before it.
    // The newest limit rows of one dock, oldest first.
    void events(const std::string& dockId, int limit, Done done, CompleteOn where = CompleteOn::Caller);
    void environmentSamples(const std::string& dockId, int limit, Done done, CompleteOn where = CompleteOn::Caller);
    void portSamples(const std::string& dockId, std::optional<int> port, int limit, Done done,
                     CompleteOn where = CompleteOn::Caller);
    // Upload cursor: {"events": [...], "portSamples": [...], "boardSamples": [...],
    // "cursor": {"events": id, "portSamples": id, "boardSamples": id}}.
    void pending(int limit, Done done, CompleteOn where = CompleteOn::Caller);
    // Marks every pending row up to the cursor's ids, answering {}. Throws
    // nlohmann::json's type error, before marking anything, when a member is
    // not a number; a marking that fails marks nothing and answers the failure.
    void markUploaded(const nlohmann::json& cursor, Done done, CompleteOn where = CompleteOn::Caller);
    void stats(Done done, CompleteOn where = CompleteOn::Caller);

    // Waits until the store's thread has nothing left to do.
    void flush();

    // Open or opening, and the file still where it was.
    bool isOpen() const;
    const Options& settings() const { return options; }

private:
    using Query = std::function<nlohmann::json(Database*)>;

    struct PortMemo {
        std::string state;
        std::optional<std::chrono::steady_clock::time_point> sampledAt;
    };

    std::int64_t nowSeconds() const;
    void start(std::function<void(const std::string& error)> opened);
    void purge(std::chrono::steady_clock::time_point now);
    void write(std::function<void(Database&)> job, const char* what, std::size_t rows);
    void ask(Query query, Done done, CompleteOn where);
    // Queues a request's job; a full queue refuses it through done (Busy).
    void postRequest(std::function<void(Database&)> job, const Done& done);
    Query statsQuery() const;
    Query markQuery(const nlohmann::json& cursor) const;

    Options options;
    Clock clock;
    Deliver deliver;
    std::unique_ptr<Worker> worker;
    // Counts the opens and closes, so that a late answer to an open is known as such.
    std::uint64_t openings = 0;
    // Rows refused while the queue was full, not yet reported as a total.
    std::uint64_t dropped = 0;
    // Queries refused the same way.
    std::uint64_t refused = 0;
    // A retention pass is under way on the store's thread.
    std::shared_ptr<std::atomic<bool>> purging = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::chrono::steady_clock::time_point> lastRoomPurge;
    std::map<std::string, std::chrono::steady_clock::time_point> lastBoardSample;
    std::map<std::pair<std::string, int>, PortMemo> lastPortSample;
    std::optional<std::chrono::steady_clock::time_point> lastMaintain;
};

}  // namespace tavrel::store
