#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tavrel::store {

// Rows as the recording side has read them from what the docks published, ready
// to be written as they are.
struct DockRow {
    std::string dockId;
    std::string serialNumber;  // "" is NULL
    std::string model;         // "" is NULL
    std::string name;          // "" is NULL
    std::int64_t at = 0;
};
struct EventRow {
    std::string dockId;
    std::int64_t at = 0;
    std::string type;
    int port = 0;
    std::optional<std::int64_t> sinceBoot;
};
struct BoardRow {
    std::string dockId;
    std::int64_t at = 0;
    std::optional<double> temperature;
    std::optional<double> busVoltage;
    bool hostAttached = false;
};
struct PortRow {
    std::string dockId;
    std::int64_t at = 0;
    int port = 0;
    std::string state;  // "" is NULL
    std::optional<std::int64_t> milliamps;
    std::optional<double> energy;
    std::optional<std::int64_t> battery;
    std::string device;  // "" is NULL
};

// The tables that hold dated rows, in the order every pass visits them, with
// the key the upload cursor and the pending batch use for each.
struct RowTable {
    const char* name;
    const char* cursorKey;
};
inline constexpr RowTable kRowTables[] = {
    {"events", "events"},
    {"port_samples", "portSamples"},
    {"board_samples", "boardSamples"},
};

// One open history connection and every statement run on it. Used by one
// thread at a time; failures of a single write are one "History: " warning.
class Database {
public:
    Database(sqlite3* db, std::string path) : db(db), path(std::move(path)) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db; }
    // The history's path as the user gave it, for messages.
    const std::string& name() const { return path; }

    void write(const DockRow& row);
    void write(const EventRow& row);
    void write(const BoardRow& row);
    void write(const PortRow& row);

    // The newest limit rows of one dock, oldest first.
    nlohmann::json events(const std::string& dockId, int limit) const;
    nlohmann::json environmentSamples(const std::string& dockId, int limit) const;
    nlohmann::json portSamples(const std::string& dockId, std::optional<int> port, int limit) const;
    // The oldest pending rows of each table and the cursor that covers them.
    nlohmann::json pending(int limit) const;
    // Marks the pending rows up to each table's id, all tables or none, and
    // returns how many; throws std::runtime_error naming the failure when the
    // marking cannot be done.
    std::int64_t markUploaded(const std::optional<std::int64_t> (&ids)[3]);
    // Row counts, times and pending counts of each table (no settings, no size).
    nlohmann::json tableStats() const;

    // Deletes up to `batch` rows older than cutoff from one table. Returns the
    // number deleted, or nothing when the delete failed (after its warning).
    std::optional<std::int64_t> purgeBatch(const char* table, std::int64_t cutoff, int batch, bool warn);
    // Copies the log into the file and cuts the log back to nothing.
    void checkpoint();
    // Runs a text of statements; false with SQLite's reason.
    bool exec(const char* sql, std::string& error) const;
    void logFailure(const std::string& what) const;

private:
    sqlite3* db;
    std::string path;
};

}  // namespace tavrel::store
