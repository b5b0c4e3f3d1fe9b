#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;

namespace tavrel::store {

struct Options {
    std::filesystem::path path;
    std::int32_t retentionDays = 30;
    std::int64_t portIntervalSeconds = 60;
    std::int64_t boardIntervalSeconds = 300;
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

// The history of docks, events and samples in one SQLite file, used from the
// event-loop thread only. A failure is one "History: " warning and never stops
// the service; while the file is not open every write does nothing and every
// query gives its empty answer.
class Store {
public:
    explicit Store(Options options, Clock clock = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens or creates the file; false with the reason when the history is unusable.
    bool open(std::string& error);
    // Retention purge and WAL checkpoint, at most once an hour.
    void maintain();

    // Recording; each does nothing while the history is not open.
    void noteDock(const std::string& dockId, const nlohmann::json& dock);
    void addStatus(const std::string& dockId, const nlohmann::json& status);
    void addEvent(const std::string& dockId, const nlohmann::json& event);

    // The newest limit rows of one dock, oldest first.
    nlohmann::json events(const std::string& dockId, int limit) const;
    nlohmann::json environmentSamples(const std::string& dockId, int limit) const;
    nlohmann::json portSamples(const std::string& dockId, std::optional<int> port, int limit) const;

    // Upload cursor: {"events": [...], "portSamples": [...], "boardSamples": [...],
    // "cursor": {"events": id, "portSamples": id, "boardSamples": id}}.
    nlohmann::json pending(int limit) const;
    // Marks every pending row up to the cursor's ids; throws nlohmann::json's
    // type error, before marking anything, when a member is not a number.
    void markUploaded(const nlohmann::json& cursor);
    nlohmann::json stats() const;

    bool isOpen() const { return db != nullptr; }
    const Options& settings() const { return options; }

private:
    struct PortMemo {
        std::string state;
        std::optional<std::chrono::steady_clock::time_point> sampledAt;
    };

    bool exec(const char* sql, std::string& error) const;
    void logFailure(const char* what) const;
    std::int64_t nowSeconds() const;

    Options options;
    Clock clock;
    sqlite3* db = nullptr;
    std::map<std::string, std::chrono::steady_clock::time_point> lastBoardSample;
    std::map<std::pair<std::string, int>, PortMemo> lastPortSample;
    std::optional<std::chrono::steady_clock::time_point> lastMaintain;
};

}  // namespace tavrel::store
