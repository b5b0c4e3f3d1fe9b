#include "store/Store.h"

#include "service/core/Log.h"
#include "service/core/Product.h"
#include "service/core/TimeText.h"
#include "store/Columns.h"
#include "store/Statement.h"

#include <algorithm>
#include <cstdlib>
#include <sqlite3.h>
#include <system_error>

namespace tavrel::store {

using nlohmann::json;

namespace {

constexpr int kSchemaVersion = 1;
constexpr std::chrono::hours kMaintainInterval{1};
constexpr std::int64_t kSecondsPerDay = 86400;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS docks (
    dock_id TEXT PRIMARY KEY,
    serial_number TEXT,
    model TEXT,
    name TEXT,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dock_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    type TEXT NOT NULL,
    port INTEGER NOT NULL,
    since_boot INTEGER,
    uploaded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS events_by_time ON events(dock_id, at);
CREATE INDEX IF NOT EXISTS events_pending ON events(uploaded, id);
CREATE TABLE IF NOT EXISTS port_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dock_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    port INTEGER NOT NULL,
    state TEXT,
    current_ma INTEGER,
    energy_wh REAL,
    battery_percent INTEGER,
    device_name TEXT,
    uploaded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS port_samples_by_time ON port_samples(dock_id, at);
CREATE INDEX IF NOT EXISTS port_samples_pending ON port_samples(uploaded, id);
CREATE TABLE IF NOT EXISTS board_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dock_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    temperature_c REAL,
    bus_voltage_v REAL,
    host_attached INTEGER,
    uploaded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS board_samples_by_time ON board_samples(dock_id, at);
CREATE INDEX IF NOT EXISTS board_samples_pending ON board_samples(uploaded, id);
)sql";

// Indexes of our own beside those of the file format, so that the requests
// read only the rows they answer with: per dock (and port) in id order for the
// newest-first lists, and by time for the purge and the statistics.
constexpr const char* kQueryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS events_by_dock ON events(dock_id, id);
CREATE INDEX IF NOT EXISTS events_by_at ON events(at);
CREATE INDEX IF NOT EXISTS port_samples_by_dock ON port_samples(dock_id, id);
CREATE INDEX IF NOT EXISTS port_samples_by_port ON port_samples(dock_id, port, id);
CREATE INDEX IF NOT EXISTS port_samples_by_at ON port_samples(at);
CREATE INDEX IF NOT EXISTS board_samples_by_dock ON board_samples(dock_id, id);
CREATE INDEX IF NOT EXISTS board_samples_by_at ON board_samples(at);
)sql";

// The tables that hold dated rows, in the order every pass visits them, with
// the key the upload cursor and the pending batch use for each.
struct RowTable {
    const char* name;
    const char* cursorKey;
};
constexpr RowTable kRowTables[] = {
    {"events", "events"},
    {"port_samples", "portSamples"},
    {"board_samples", "boardSamples"},
};

std::string timeOf(std::int64_t seconds) {
    return timeText(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// A column as JSON by what SQLite holds there: NULL is null.
json columnValue(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    default: return nullptr;
    }
}

json timeValue(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return nullptr;
    return timeOf(sqlite3_column_int64(stmt, column));
}

// Columns from `first`: at, type, port, since_boot.
void readEvent(sqlite3_stmt* stmt, int first, json& out) {
    out["at"] = timeValue(stmt, first);
    out["type"] = columnValue(stmt, first + 1);
    out["port"] = columnValue(stmt, first + 2);
    out["sinceBootSeconds"] = columnValue(stmt, first + 3);
}

// Columns from `first`: at, port, state, current_ma, energy_wh, battery_percent, device_name.
void readPortSample(sqlite3_stmt* stmt, int first, json& out) {
    out["time"] = timeValue(stmt, first);
    out["port"] = columnValue(stmt, first + 1);
    out["state"] = columnValue(stmt, first + 2);
    out["currentA"] = sqlite3_column_type(stmt, first + 3) == SQLITE_NULL
                          ? json(nullptr)
                          : json(static_cast<double>(sqlite3_column_int64(stmt, first + 3)) / 1000.0);
    out["energyWh"] = columnValue(stmt, first + 4);
    out["batteryPercent"] = columnValue(stmt, first + 5);
    out["device"] = columnValue(stmt, first + 6);
}

// Columns from `first`: at, temperature_c, bus_voltage_v.
void readBoardSample(sqlite3_stmt* stmt, int first, json& out) {
    out["time"] = timeValue(stmt, first);
    out["temperatureC"] = columnValue(stmt, first + 1);
    out["busVoltageV"] = columnValue(stmt, first + 2);
}

// A cursor member as a row id: absent for missing, null or below 1; clamped to
// the 64-bit range, so an id beyond every row marks them all. Anything but a
// number raises the JSON library's type error.
std::optional<std::int64_t> cursorId(const json& cursor, const char* key) {
    auto found = cursor.find(key);
    if (found == cursor.end() || found->is_null()) return std::nullopt;
    std::int64_t id = 0;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        id = value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    } else if (found->is_number_float()) {
        const double value = found->get<double>();
        id = value >= 9223372036854775808.0   ? INT64_MAX
             : value < -9223372036854775808.0 ? INT64_MIN
                                              : *columns::truncate(value);
    } else {
        id = found->get<std::int64_t>();
    }
    if (id < 1) return std::nullopt;
    return id;
}

}  // namespace

std::filesystem::path defaultDatabasePath() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value as if it were unset.
    if (dataHome != nullptr && dataHome[0] == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share";
    }
    return base / kProductName / "history.sqlite";
}

Store::Store(Options options, Clock clock) : options(std::move(options)), clock(std::move(clock)) {}

Store::~Store() {
    if (db != nullptr) sqlite3_close(db);
}

bool Store::exec(const char* sql, std::string& error) const {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    return false;
}

void Store::logFailure(const char* what) const {
    log::warn(std::string("History: ") + what + ": " + sqlite3_errmsg(db));
}

std::int64_t Store::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
}

bool Store::open(std::string& error) {
    // A bare file name lives in the working directory, which exists already.
    const std::filesystem::path folder = options.path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = "cannot create " + folder.string() + ": " + ec.message();
            return false;
        }
    }

    if (sqlite3_open(options.path.c_str(), &db) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    auto fail = [this](std::string reason, std::string& out) {
        out = std::move(reason);
        sqlite3_close(db);
        db = nullptr;
        return false;
    };
    // SQLite falls back to reading a file it may not write; a history that
    // cannot be written is no history.
    if (sqlite3_db_readonly(db, "main") == 1) return fail("attempt to write a readonly database", error);
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                            // The per-dock lists and each tick's inserts touch the same
                            // index pages again and again; keep them in memory.
                            "PRAGMA cache_size=-16384", kSchema, kQueryIndexes}) {
        std::string reason;
        if (!exec(sql, reason)) return fail(reason, error);
    }
    std::string ignored;
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), ignored);

    maintain();
    return true;
}

void Store::maintain() {
    if (db == nullptr || options.retentionDays <= 0) return;
    const auto now = clock.steady();
    if (lastMaintain && now - *lastMaintain < kMaintainInterval) return;
    lastMaintain = now;

    const std::int64_t cutoff = nowSeconds() - std::int64_t{options.retentionDays} * kSecondsPerDay;
    for (const auto& table : kRowTables) {
        Statement purge(db, (std::string("DELETE FROM ") + table.name + " WHERE at < ?").c_str());
        if (!purge) continue;
        purge.bindInt64(1, cutoff);
        if (purge.step() != SQLITE_DONE) logFailure("deleting old rows");
    }
    std::string ignored;
    exec("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
}

void Store::noteDock(const std::string& dockId, const json& dock) {
    if (db == nullptr) return;
    Statement insert(db,
                     "INSERT INTO docks (dock_id, serial_number, model, name, first_seen, last_seen) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(dock_id) DO UPDATE SET "
                     "last_seen=?5, serial_number=?2, model=?3, name=?4");
    if (!insert) return;
    const auto config = dock.is_object() ? dock.find("config") : dock.end();
    insert.bindText(1, dockId);
    insert.bindTextOrNull(2, columns::stringField(dock, "serialNumber"));
    insert.bindTextOrNull(3, columns::stringField(dock, "model"));
    insert.bindTextOrNull(4, config != dock.end() ? columns::stringField(*config, "name") : std::string());
    insert.bindInt64(5, nowSeconds());
    if (insert.step() != SQLITE_DONE) logFailure("recording a dock");
}

void Store::addEvent(const std::string& dockId, const json& event) {
    if (db == nullptr) return;
    auto when = clock.wall();
    const std::string text = columns::stringField(event, "at");
    if (!text.empty()) {
        if (auto parsed = columns::parseTimestamp(text)) when = *parsed;
    }
    Statement insert(db, "INSERT INTO events (dock_id, at, type, port, since_boot) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return;
    insert.bindText(1, dockId);
    insert.bindInt64(2, std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    insert.bindText(3, columns::stringField(event, "type"));
    insert.bindInt(4, columns::int32Field(event, "port", 0));
    insert.bindInt64(5, columns::int64Field(event, "sinceBootSeconds"));
    if (insert.step() != SQLITE_DONE) logFailure("recording an event");
}

void Store::addStatus(const std::string& dockId, const json& status) {
    if (db == nullptr) return;
    const auto now = clock.steady();
    const std::int64_t at = nowSeconds();
    static const json kNoObject = json::object();

    auto board = lastBoardSample.find(dockId);
    if (board == lastBoardSample.end() || now - board->second >= std::chrono::seconds(options.boardIntervalSeconds)) {
        // Counted before the write, so a failed write waits for the next interval too.
        lastBoardSample[dockId] = now;
        const auto environment = status.is_object() ? status.find("environment") : status.end();
        const json& env = environment != status.end() ? *environment : kNoObject;
        const auto host = status.is_object() ? status.find("hostAttached") : status.end();
        Statement insert(db,
                         "INSERT INTO board_samples (dock_id, at, temperature_c, bus_voltage_v, host_attached) "
                         "VALUES (?, ?, ?, ?, ?)");
        if (insert) {
            insert.bindText(1, dockId);
            insert.bindInt64(2, at);
            insert.bindDouble(3, columns::doubleField(env, "temperatureC"));
            insert.bindDouble(4, columns::doubleField(env, "busVoltageV"));
            insert.bindInt(5, host != status.end() && host->is_boolean() && host->get<bool>() ? 1 : 0);
            if (insert.step() != SQLITE_DONE) logFailure("recording a board sample");
        }
    }

    const auto ports = status.is_object() ? status.find("ports") : status.end();
    if (ports == status.end() || !ports->is_array()) return;
    for (const json& element : *ports) {
        const int port = columns::int32Field(element, "port", 0);
        const std::string state = columns::stringField(element, "state");
        PortMemo& memo = lastPortSample[{dockId, port}];
        if (memo.sampledAt && memo.state == state &&
            now - *memo.sampledAt < std::chrono::seconds(options.portIntervalSeconds))
            continue;
        memo.state = state;
        memo.sampledAt = now;

        Statement insert(db,
                         "INSERT INTO port_samples (dock_id, at, port, state, current_ma, energy_wh, "
                         "battery_percent, device_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        if (!insert) continue;
        insert.bindText(1, dockId);
        insert.bindInt64(2, at);
        insert.bindInt(3, port);
        insert.bindTextOrNull(4, state);
        insert.bindInt64(5, columns::milliamps(element));
        insert.bindDouble(6, columns::doubleField(element, "energyWh"));
        insert.bindInt64(7, columns::batteryPercent(element));
        insert.bindTextOrNull(8, columns::deviceName(element));
        if (insert.step() != SQLITE_DONE) logFailure("recording a port sample");
    }
}

namespace {

// Steps through the rows, reading each into a new element; a failed step ends
// the list with a warning, and what was read so far is the answer.
template <typename Read>
void collect(sqlite3* db, Statement& query, json& rows, Read read) {
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        json row = json::object();
        read(query.get(), row);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) log::warn(std::string("History: reading rows: ") + sqlite3_errmsg(db));
}

}  // namespace

json Store::events(const std::string& dockId, int limit) const {
    json rows = json::array();
    if (db == nullptr) return rows;
    Statement query(db, "SELECT at, type, port, since_boot FROM events WHERE dock_id = ? ORDER BY id DESC LIMIT ?");
    if (!query) return rows;
    query.bindText(1, dockId);
    query.bindInt(2, limit);
    collect(db, query, rows, [](sqlite3_stmt* stmt, json& row) { readEvent(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Store::environmentSamples(const std::string& dockId, int limit) const {
    json rows = json::array();
    if (db == nullptr) return rows;
    Statement query(db,
                    "SELECT at, temperature_c, bus_voltage_v FROM board_samples WHERE dock_id = ? "
                    "ORDER BY id DESC LIMIT ?");
    if (!query) return rows;
    query.bindText(1, dockId);
    query.bindInt(2, limit);
    collect(db, query, rows, [](sqlite3_stmt* stmt, json& row) { readBoardSample(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Store::portSamples(const std::string& dockId, std::optional<int> port, int limit) const {
    json rows = json::array();
    if (db == nullptr) return rows;
    const std::string sql =
        std::string(
            "SELECT at, port, state, current_ma, energy_wh, battery_percent, device_name FROM port_samples "
            "WHERE dock_id = ?") +
        (port ? " AND port = ?2 ORDER BY id DESC LIMIT ?3" : " ORDER BY id DESC LIMIT ?2");
    Statement query(db, sql.c_str());
    if (!query) return rows;
    query.bindText(1, dockId);
    if (port) query.bindInt(2, *port);
    query.bindInt(port ? 3 : 2, limit);
    collect(db, query, rows, [](sqlite3_stmt* stmt, json& row) { readPortSample(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Store::pending(int limit) const {
    json result = {{"events", json::array()},
                   {"portSamples", json::array()},
                   {"boardSamples", json::array()},
                   {"cursor", json::object()}};
    if (db == nullptr) return result;

    struct Batch {
        const char* key;
        const char* sql;
        void (*read)(sqlite3_stmt*, int, json&);
    };
    const Batch batches[] = {
        {"events", "SELECT id, dock_id, at, type, port, since_boot FROM events WHERE uploaded = 0 ORDER BY id LIMIT ?",
         readEvent},
        {"portSamples",
         "SELECT id, dock_id, at, port, state, current_ma, energy_wh, battery_percent, device_name FROM port_samples "
         "WHERE uploaded = 0 ORDER BY id LIMIT ?",
         readPortSample},
        {"boardSamples",
         "SELECT id, dock_id, at, temperature_c, bus_voltage_v, host_attached FROM board_samples WHERE uploaded = 0 "
         "ORDER BY id LIMIT ?",
         [](sqlite3_stmt* stmt, int first, json& out) {
             readBoardSample(stmt, first, out);
             out["hostAttached"] = sqlite3_column_int64(stmt, first + 3) != 0;
         }},
    };
    for (const auto& batch : batches) {
        std::int64_t last = 0;
        Statement query(db, batch.sql);
        if (query) {
            query.bindInt(1, limit);
            collect(db, query, result[batch.key], [&](sqlite3_stmt* stmt, json& row) {
                last = sqlite3_column_int64(stmt, 0);
                row["id"] = last;
                row["dockId"] = columnValue(stmt, 1);
                batch.read(stmt, 2, row);
            });
        }
        result["cursor"][batch.key] = last;
    }
    return result;
}

void Store::markUploaded(const json& cursor) {
    if (db == nullptr || !cursor.is_object()) return;
    // Every member is read before any table is marked, so a bad one changes nothing.
    std::optional<std::int64_t> ids[std::size(kRowTables)];
    for (std::size_t i = 0; i < std::size(kRowTables); ++i) ids[i] = cursorId(cursor, kRowTables[i].cursorKey);
    for (std::size_t i = 0; i < std::size(kRowTables); ++i) {
        if (!ids[i]) continue;
        Statement update(
            db,
            (std::string("UPDATE ") + kRowTables[i].name + " SET uploaded = 1 WHERE uploaded = 0 AND id <= ?").c_str());
        if (!update) continue;
        update.bindInt64(1, *ids[i]);
        if (update.step() != SQLITE_DONE) logFailure("marking rows as uploaded");
    }
}

json Store::stats() const {
    json result = {{"path", options.path.string()},
                   {"retentionDays", options.retentionDays},
                   {"portIntervalSeconds", options.portIntervalSeconds},
                   {"boardIntervalSeconds", options.boardIntervalSeconds},
                   {"open", db != nullptr}};
    if (db == nullptr) return result;
    for (const auto& table : kRowTables) {
        // One scalar query each, so that SQLite counts pages for COUNT(*) and
        // takes MIN/MAX and the pending count from indexes instead of reading every row.
        const std::string t = table.name;
        Statement query(db, ("SELECT (SELECT COUNT(*) FROM " + t + "), (SELECT MIN(at) FROM " + t +
                             "), (SELECT MAX(at) FROM " + t + "), (SELECT COUNT(*) FROM " + t + " WHERE uploaded = 0)")
                                .c_str());
        if (!query) continue;
        const int rc = query.step();
        if (rc != SQLITE_ROW) {
            log::warn(std::string("History: reading rows: ") + sqlite3_errmsg(db));
            continue;
        }
        result[table.name] = {{"rows", sqlite3_column_int64(query.get(), 0)},
                              {"oldest", timeValue(query.get(), 1)},
                              {"newest", timeValue(query.get(), 2)},
                              {"pending", sqlite3_column_int64(query.get(), 3)}};
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(options.path, ec);
    result["sizeBytes"] = ec ? json(nullptr) : json(static_cast<std::uint64_t>(size));
    return result;
}

}  // namespace tavrel::store
