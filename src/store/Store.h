#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

struct sqlite3;

namespace tavrel::store {

struct Options {
    std::filesystem::path path;
    std::int32_t retentionDays = 30;
    std::int64_t portIntervalSeconds = 60;
    std::int64_t boardIntervalSeconds = 300;
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvex Tavrel/history.sqlite
// (HOME unset or empty counts as ".").
std::filesystem::path defaultDatabasePath();

// The history of docks, events and samples.
//
// Recording is not part of this build yet: open() reports that, so the service
// says plainly that it runs without history instead of pretending to keep one.
class Store {
public:
    explicit Store(Options options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool open(std::string& error);
    void maintain();

    // Recording; each does nothing while the history is not open.
    void noteDock(const std::string& dockId, const nlohmann::json& dock);
    void addStatus(const std::string& dockId, const nlohmann::json& status);
    void addEvent(const std::string& dockId, const nlohmann::json& event);
    // The dock's stored events, oldest first, at most limit of them.
    nlohmann::json events(const std::string& dockId, int limit);
    bool isOpen() const { return db != nullptr; }
    const Options& settings() const { return options; }

private:
    Options options;
    sqlite3* db = nullptr;
};

}  // namespace tavrel::store
