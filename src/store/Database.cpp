#include "store/Database.h"

#include "core/Log.h"
#include "core/IsoTime.h"
#include "core/Text.h"
#include "store/Statement.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sqlite3.h>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace tavrel::store {

using nlohmann::json;

namespace {

// A stored time as text; nothing when the clock cannot hold it (it counts
// nanoseconds, so years before 1678 or after 2262 would wrap to a wrong date).
json timeValue(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return nullptr;
    constexpr auto kLatest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    const std::int64_t seconds = sqlite3_column_int64(stmt, column);
    if (seconds >= kLatest || seconds <= -kLatest) return nullptr;
    return isoTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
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

// Steps through the rows, reading each into a new element; a failed step ends
// the list with a warning, and what was read so far is the answer.
template <typename Read>
void collect(const Database& d, Statement& query, json& rows, Read read) {
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        json row = json::object();
        read(query.get(), row);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) d.logFailure("reading rows");
}

}  // namespace

Database::~Database() { release(true); }

void Database::attach(sqlite3* connection, int lock, const std::filesystem::path& name, int busyTimeout) {
    db = connection;
    lockFd = lock;
    file = name;
    busyTimeoutMs = busyTimeout;
    struct stat held {};
    if (::fstat(lockFd, &held) == 0) {
        device = static_cast<std::uint64_t>(held.st_dev);
        inode = static_cast<std::uint64_t>(held.st_ino);
    }
}

void Database::detach() { release(false); }

void Database::release(bool stopping) {
    bool moved = false;
    if (db != nullptr) {
        std::string what;
        if (stillInPlace(what)) {
            sqlite3_close(db);
            if (lockFd >= 0) ::close(lockFd);
        } else {
            // Its lock stays with it: closing any descriptor of the file would
            // drop SQLite's locks on it too.
            movedDb = db;
            movedLock = lockFd;
            moved = true;
        }
        db = nullptr;
        lockFd = -1;
    }
    if (reserveFd >= 0) ::close(reserveFd);
    reserveFd = -1;
    reserveWhole = false;
    if (movedDb == nullptr) return;
    const std::string shown = text::printable(path);
    std::string why;
    if (emptyMovedLog(why)) return;
    if (stopping) {
        closeMovedFile();
        log::warn("History: stopping with the log of the file that was at " + shown + " still beside it, " + why +
                  ": remove " + shown + "-wal and " + shown + "-shm before anything opens " + shown);
    } else if (moved) {
        log::warn("History: " + shown +
                  " must not be opened yet: the log of the file that was there is still beside it, " + why +
                  "; trying again every second");
    }
}

void Database::tryLettingGo() {
    std::string why;
    if (movedDb != nullptr) emptyMovedLog(why);
}

namespace {

// SQLite's lock bytes: every connection that has read the file holds a shared
// lock on them for as long as it has the file open, and uses the index of the
// log beside the path meanwhile.
constexpr off_t kLockBytesStart = 0x40000000;
constexpr off_t kLockBytesLength = 512;

// Another program has the file open, or it cannot be told.
bool openElsewhere(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLockBytesStart;
    probe.l_len = kLockBytesLength;
    return ::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

}  // namespace

bool Database::emptyMovedLog(std::string& why) {
    // Another program's transaction ends when it ends: rather than wait for it
    // here, the store's thread tries again.
    sqlite3_busy_timeout(movedDb, 0);
    const bool emptied =
        sqlite3_wal_checkpoint_v2(movedDb, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    if (!emptied && sqlite3_errcode(movedDb) != SQLITE_BUSY) {
        why = std::string("since emptying it failed (") + sqlite3_errmsg(movedDb) + ")";
        return false;
    }
    // Also with the log empty, a program that has the file open keeps the
    // log's index beside the path in use, and it describes this file, not the
    // one that has the name now.
    if (!emptied || (movedLock >= 0 && openElsewhere(movedLock))) {
        why = "since another program still has that file open";
        return false;
    }
    closeMovedFile();
    log::warn("History: " + text::printable(path) +
              " may be opened now: no other program has the file that was there open, and its log is empty");
    return true;
}

void Database::closeMovedFile() {
    sqlite3_close(movedDb);
    movedDb = nullptr;
    if (movedLock >= 0) ::close(movedLock);
    movedLock = -1;
}

bool Database::stillInPlace(std::string& what) const {
    if (lockFd < 0) return true;
    struct stat named {};
    if (::stat(file.c_str(), &named) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return true;  // cannot tell; keep writing
        what = "was removed";
        return false;
    }
    if (static_cast<std::uint64_t>(named.st_dev) != device || static_cast<std::uint64_t>(named.st_ino) != inode) {
        what = "was replaced by another file";
        return false;
    }
    return true;
}

void Database::noteWriteFailure(const char* what) {
    noteDamage();
    if (failedRows++ == 0) writeFailure = std::string(what) + ": " + sqlite3_errmsg(db);
    if (sqlite3_errcode(db) == SQLITE_FULL) diskFull = true;
}

std::string Database::takeWriteFailure(std::size_t& rows) {
    rows = std::exchange(failedRows, 0);
    return std::exchange(writeFailure, std::string());
}

bool Database::takeDiskFull() { return std::exchange(diskFull, false); }

bool Database::exec(const char* sql, std::string& error) const {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    return false;
}

void Database::logFailure(const std::string& what) const {
    if (!noteDamage()) log::warn("History: " + what + ": " + sqlite3_errmsg(db));
}

bool Database::noteDamage() const {
    const int code = sqlite3_errcode(db) & 0xff;
    if (damage.empty() && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)) damage = sqlite3_errmsg(db);
    return damaged();
}

void Database::write(const DockRow& row) {
    Statement insert(db,
                     "INSERT INTO docks (dock_id, serial_number, model, name, first_seen, last_seen) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(dock_id) DO UPDATE SET "
                     "last_seen=?5, serial_number=?2, model=?3, name=?4");
    if (!insert) return noteWriteFailure("recording a dock");
    insert.bindText(1, row.dockId);
    insert.bindTextOrNull(2, row.serialNumber);
    insert.bindTextOrNull(3, row.model);
    insert.bindTextOrNull(4, row.name);
    insert.bindInt64(5, row.at);
    if (insert.step() != SQLITE_DONE) noteWriteFailure("recording a dock");
}

void Database::write(const EventRow& row) {
    // A dock repeats its events in every record, and a new console session (a
    // re-plug, a restart of the service) hears them again; its own time of the
    // event tells a repeat from a new one. The wall time given to a repeat may
    // differ by a second or so, as it is worked out from the dock's uptime.
    if (row.sinceBoot) {
        Statement known(db,
                        "SELECT 1 FROM events WHERE dock_id = ?1 AND at BETWEEN ?2 AND ?3 AND type = ?4 AND "
                        "port = ?5 AND since_boot = ?6 LIMIT 1");
        if (!known) return noteWriteFailure("recording an event");
        known.bindText(1, row.dockId);
        known.bindInt64(2, row.at - kRepeatedEventSeconds);
        known.bindInt64(3, row.at + kRepeatedEventSeconds);
        known.bindText(4, row.type);
        known.bindInt(5, row.port);
        known.bindInt64(6, row.sinceBoot);
        const int rc = known.step();
        if (rc == SQLITE_ROW) return;
        if (rc != SQLITE_DONE) return noteWriteFailure("recording an event");
    }
    Statement insert(db, "INSERT INTO events (dock_id, at, type, port, since_boot) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return noteWriteFailure("recording an event");
    insert.bindText(1, row.dockId);
    insert.bindInt64(2, row.at);
    insert.bindText(3, row.type);
    insert.bindInt(4, row.port);
    insert.bindInt64(5, row.sinceBoot);
    if (insert.step() != SQLITE_DONE) noteWriteFailure("recording an event");
}

void Database::write(const BoardRow& row) {
    Statement insert(db,
                     "INSERT INTO board_samples (dock_id, at, temperature_c, bus_voltage_v, host_attached) "
                     "VALUES (?, ?, ?, ?, ?)");
    if (!insert) return noteWriteFailure("recording a board sample");
    insert.bindText(1, row.dockId);
    insert.bindInt64(2, row.at);
    insert.bindDouble(3, row.temperature);
    insert.bindDouble(4, row.busVoltage);
    insert.bindInt(5, row.hostAttached ? 1 : 0);
    if (insert.step() != SQLITE_DONE) noteWriteFailure("recording a board sample");
}

void Database::write(const PortRow& row) {
    Statement insert(db,
                     "INSERT INTO port_samples (dock_id, at, port, state, current_ma, energy_wh, "
                     "battery_percent, device_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return noteWriteFailure("recording a port sample");
    insert.bindText(1, row.dockId);
    insert.bindInt64(2, row.at);
    insert.bindInt(3, row.port);
    insert.bindTextOrNull(4, row.state);
    insert.bindInt64(5, row.milliamps);
    insert.bindDouble(6, row.energy);
    insert.bindInt64(7, row.battery);
    insert.bindTextOrNull(8, row.device);
    if (insert.step() != SQLITE_DONE) noteWriteFailure("recording a port sample");
}

json Database::events(const std::string& dockId, int limit) const {
    json rows = json::array();
    Statement query(db, "SELECT at, type, port, since_boot FROM events WHERE dock_id = ? ORDER BY id DESC LIMIT ?");
    if (!query) return rows;
    query.bindText(1, dockId);
    query.bindInt(2, limit);
    collect(*this, query, rows, [](sqlite3_stmt* stmt, json& row) { readEvent(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Database::environmentSamples(const std::string& dockId, int limit) const {
    json rows = json::array();
    Statement query(db,
                    "SELECT at, temperature_c, bus_voltage_v FROM board_samples WHERE dock_id = ? "
                    "ORDER BY id DESC LIMIT ?");
    if (!query) return rows;
    query.bindText(1, dockId);
    query.bindInt(2, limit);
    collect(*this, query, rows, [](sqlite3_stmt* stmt, json& row) { readBoardSample(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Database::portSamples(const std::string& dockId, std::optional<int> port, int limit) const {
    json rows = json::array();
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
    collect(*this, query, rows, [](sqlite3_stmt* stmt, json& row) { readPortSample(stmt, 0, row); });
    std::reverse(rows.begin(), rows.end());
    return rows;
}

json Database::pending(int limit) const {
    json result = {{"events", json::array()},
                   {"portSamples", json::array()},
                   {"boardSamples", json::array()},
                   {"cursor", json::object()}};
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
            collect(*this, query, result[batch.key], [&](sqlite3_stmt* stmt, json& row) {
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

std::int64_t Database::markUploaded(const std::optional<std::int64_t> (&ids)[3], std::int64_t batch) {
    if (std::none_of(std::begin(ids), std::end(ids), [](const auto& id) { return id.has_value(); })) return 0;
    // One transaction per batch: a failure leaves that batch's rows as they
    // were, and the client hears of it and asks again.
    auto fail = [this] {
        const std::string reason = std::string("marking rows as uploaded: ") + sqlite3_errmsg(db);
        logFailure("marking rows as uploaded");
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(reason);
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    std::int64_t marked = 0;
    for (std::size_t i = 0; i < std::size(kRowTables) && marked < batch; ++i) {
        if (!ids[i]) continue;
        const std::string table = kRowTables[i].name;
        Statement update(db, ("UPDATE " + table + " SET uploaded = 1 WHERE id IN (SELECT id FROM " + table +
                              " WHERE uploaded = 0 AND id <= ?1 ORDER BY id LIMIT ?2)")
                                 .c_str());
        if (!update) fail();
        update.bindInt64(1, *ids[i]);
        update.bindInt64(2, batch - marked);
        if (update.step() != SQLITE_DONE) fail();
        marked += sqlite3_changes(db);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    return marked;
}

json Database::tableStats() const {
    json result = json::object();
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
            logFailure("reading rows");
            continue;
        }
        result[table.name] = {{"rows", sqlite3_column_int64(query.get(), 0)},
                              {"oldest", timeValue(query.get(), 1)},
                              {"newest", timeValue(query.get(), 2)},
                              {"pending", sqlite3_column_int64(query.get(), 3)}};
    }
    return result;
}

std::optional<std::int64_t> Database::purgeBatch(const char* table, std::int64_t cutoff, int batch, bool warn) {
    Statement purge(
        db, (std::string("DELETE FROM ") + table + " WHERE id IN (SELECT id FROM " + table + " WHERE at < ? LIMIT ?)")
                .c_str());
    if (!purge) return std::nullopt;
    purge.bindInt64(1, cutoff);
    purge.bindInt(2, batch);
    if (purge.step() != SQLITE_DONE) {
        if (!noteDamage() && warn) logFailure("deleting old rows");
        return std::nullopt;
    }
    return sqlite3_changes(db);
}

void Database::makeRoom() {
    checkpoint();
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=16", nullptr, nullptr, nullptr);
}

namespace {

// As much as the log holds at most before it is cut back (a checkpoint needs
// that much for new pages at worst); given back a part at a time, so that what
// is left serves the next time; taken again when the disk has room for what
// is missing and a margin beside it.
constexpr std::uint64_t kReserveBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kReserveStep = 1024 * 1024;
constexpr std::uint64_t kReserveMargin = 1024 * 1024;

// Counted by its length: where the file system cannot set room aside for a
// file (fallocate is then zeros written, which compression may store as
// nothing) the reserve is one write at most, never one per tick.
std::uint64_t reserveBytes(const struct stat& st) { return static_cast<std::uint64_t>(st.st_size); }

}  // namespace

bool Database::openReserve() {
    const std::string name = file.string() + "-reserve";
    // Our own from an earlier run is used again; a link is never followed, and
    // a device or fifo of that name neither blocks nor becomes our terminal.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    std::string why;
    if (fd < 0) {
        const int err = errno;
        // No room or no descriptor for it now: the next write tries again.
        if (err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR)
            return false;
        why = err == ELOOP ? "a symbolic link" : err == EISDIR ? "not a regular file" : std::strerror(err);
    } else {
        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            why = std::strerror(errno);
        } else if (!S_ISREG(held.st_mode)) {
            why = "not a regular file";
        } else if (held.st_uid != ::geteuid()) {
            why = "another user's file";
        } else if (held.st_nlink != 1) {
            why = "a file with " + std::to_string(held.st_nlink) + " names";
        } else if (static_cast<std::uint64_t>(held.st_size) > kReserveBytes) {
            why = "larger than a reserve";
        }
        if (why.empty()) {
            reserveFd = fd;
            return true;
        }
        ::close(fd);
    }
    reserveRefused = true;
    log::warn("History: leaving " + text::printable(name) + " alone (" + why +
              "); carrying on without room set aside for a full disk");
    return false;
}

void Database::keepReserve() {
    if (lockFd < 0 || reserveWhole || reserveRefused) return;
    if (reserveFd < 0 && !openReserve()) return;
    struct stat held {};
    struct statvfs disk {};
    if (::fstat(reserveFd, &held) == 0 && reserveBytes(held) < kReserveBytes && ::fstatvfs(reserveFd, &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >=
            kReserveBytes - reserveBytes(held) + kReserveMargin)
        ::posix_fallocate(reserveFd, 0, static_cast<off_t>(kReserveBytes));
    reserveWhole = ::fstat(reserveFd, &held) == 0 && reserveBytes(held) >= kReserveBytes;
}

bool Database::giveUpReserve(bool keepLastPart) {
    struct stat held {};
    if (lockFd < 0 || reserveFd < 0 || ::fstat(reserveFd, &held) != 0 || reserveBytes(held) == 0) return false;
    const std::uint64_t size = static_cast<std::uint64_t>(held.st_size);
    if (keepLastPart && size <= kReserveStep) return false;
    reserveWhole = false;
    return ::ftruncate(reserveFd, static_cast<off_t>(size > kReserveStep ? size - kReserveStep : 0)) == 0;
}

void Database::emptyLog() {
    struct stat log {};
    if (db == nullptr || ::stat((file.string() + "-wal").c_str(), &log) != 0 || log.st_size == 0) return;
    // A reader of another program's would make the checkpoint wait for it.
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, busyTimeoutMs);
}

void Database::checkpoint() { sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

}  // namespace tavrel::store
