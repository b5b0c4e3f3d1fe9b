#include "store/Store.h"

#include "core/Log.h"
#include "core/Product.h"
#include "core/Truncate.h"
#include "store/Database.h"
#include "store/Statement.h"
#include "store/Worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sqlite3.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::store {

using nlohmann::json;

namespace {

constexpr int kSchemaVersion = 1;
constexpr std::chrono::hours kMaintainInterval{1};
constexpr std::int64_t kSecondsPerDay = 86400;
// The log file is cut back to this size whenever it is emptied, so that one
// large operation does not leave it large.
constexpr std::int64_t kWalLimitBytes = 4 * 1024 * 1024;
// Rows deleted by one step of the purge: small enough that the loop's writes
// and the requests queued behind it wait little, and that the log it needs fits
// where the disk is nearly full. A step that finds no room halves it.
constexpr int kPurgeBatch = 4000;
constexpr int kSmallestPurgeBatch = 16;
// Rows an acknowledgement marks in one transaction; the log is emptied after
// each full batch, so that marking a whole history never makes it large.
constexpr std::int64_t kMarkBatch = 20000;
// Least time between two purge passes asked for by writes that found the disk full.
constexpr std::chrono::seconds kRoomRetryInterval{10};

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
// newest-first lists, and by time for the purge and the statistics. Both their
// statements and the check whether a file has them all are made from this table.
struct QueryIndex {
    const char* name;
    const char* table;
    const char* columns;
};
constexpr QueryIndex kQueryIndexes[] = {
    {"events_by_dock", "events", "dock_id, id"},
    {"events_by_at", "events", "at"},
    {"port_samples_by_dock", "port_samples", "dock_id, id"},
    {"port_samples_by_port", "port_samples", "dock_id, port, id"},
    {"port_samples_by_at", "port_samples", "at"},
    {"board_samples_by_dock", "board_samples", "dock_id, id"},
    {"board_samples_by_at", "board_samples", "at"},
};

std::string createStatement(const QueryIndex& index) {
    return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + index.table + "(" + index.columns + ")";
}

// How many of our own indexes the file has.
std::string countQueryIndexes() {
    std::string sql = "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (";
    for (const QueryIndex& index : kQueryIndexes) {
        if (&index != kQueryIndexes) sql += ", ";
        sql += std::string("'") + index.name + "'";
    }
    return sql + ")";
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
                                              : *truncated<std::int64_t>(value);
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

Store::~Store() { close(); }

std::int64_t Store::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
}

namespace {

// The reason SQLite gave, with the system's where it has one.
std::string openFailure(sqlite3* db) {
    std::string reason = sqlite3_errmsg(db);
    const int err = sqlite3_system_errno(db);
    if (err != 0) reason += std::string(" (") + std::strerror(err) + ")";
    return reason;
}

std::int64_t singleValue(sqlite3* db, const char* sql, bool& ok) {
    sqlite3_stmt* stmt = nullptr;
    ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
    const std::int64_t value = ok ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return value;
}

// Opens (and, after a crash, recovers) the history file into d, on the store's
// thread. Returns the reason when the history is unusable, "" otherwise;
// indexing says whether a long history still lacks the service's own indexes.
std::string openFile(const Options& options, Database& d, bool& indexing) {
    const std::string shown = options.path.string();
    // A bare file name lives in the working directory, which exists already.
    const std::filesystem::path folder = options.path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    }
    // Always a file name: "./" before a relative path, so that SQLite reads
    // neither ":memory:" nor "file:..." as anything but the name of a file.
    const std::filesystem::path file = options.path.is_absolute() ? options.path : "." / options.path;

    // One service per history: two writing the same file lose rows to each
    // other's locks. The lock is taken before anything in the file changes.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int err = errno;
    // A file we may only read is still locked, and then refused below for what it is.
    if (fd < 0 && (err == EACCES || err == EROFS)) {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) err = errno;
    }
    if (fd < 0) return shown + ": unable to open database file (" + std::strerror(err) + ")";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErr = errno;
        ::close(fd);
        return lockErr == EWOULDBLOCK ? shown + " is in use by another tavrel"
                                      : shown + ": cannot lock the file (" + std::strerror(lockErr) + ")";
    }

    sqlite3* db = nullptr;
    auto fail = [&](std::string reason) {
        sqlite3_close(db);
        ::close(fd);
        return reason;
    };
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail(db != nullptr ? shown + ": " + openFailure(db) : shown + ": out of memory");
    // SQLite falls back to reading a file it may not write; a history that
    // cannot be written is no history.
    if (sqlite3_db_readonly(db, "main") == 1) return fail(shown + ": attempt to write a readonly database");
    // Another program holding the write lock for a moment delays the store's
    // thread, not the service, and costs no rows.
    sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));

    // A file of a later version is left as it is: this one knows nothing of its tables.
    bool ok = false;
    const std::int64_t version = singleValue(db, "PRAGMA user_version", ok);
    if (!ok) return fail(shown + ": " + openFailure(db));
    if (version > kSchemaVersion)
        return fail(shown + " was written by a newer version (schema " + std::to_string(version) + ")");
    const bool hadTables = singleValue(db, "SELECT count(*) FROM sqlite_master WHERE name = 'port_samples'", ok) > 0;

    const std::string pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
        // The per-dock lists and each tick's inserts touch the same
        // index pages again and again; keep them in memory.
        "PRAGMA cache_size=-16384; PRAGMA journal_size_limit=" +
        std::to_string(kWalLimitBytes);
    d.attach(db, fd, file, static_cast<int>(options.busyTimeout.count()));
    for (const char* sql : {pragmas.c_str(), kSchema}) {
        std::string reason;
        if (!d.exec(sql, reason)) {
            d.detach();
            return shown + ": " + reason;
        }
    }
    std::string ignored;
    d.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), ignored);

    const std::int64_t ownIndexes = singleValue(db, countQueryIndexes().c_str(), ok);
    indexing = hadTables && ownIndexes < static_cast<std::int64_t>(std::size(kQueryIndexes));
    return {};
}

// Our own indexes; on a long history kept without them that takes a while, and
// the log says why the queries are slow meanwhile. An index of millions of rows
// would pass through the log whole: it is built with a rollback journal
// instead, which holds only the pages it changes, not the new ones.
void buildIndexes(Database& d, bool indexing) {
    std::string reason;
    if (indexing) {
        log::warn("History: indexing " + d.name() + "; this may take a while");
        d.exec("PRAGMA journal_mode=DELETE", reason);
    }
    for (const QueryIndex& index : kQueryIndexes) {
        if (!d.exec(createStatement(index).c_str(), reason)) {
            if (!d.noteDamage()) log::warn("History: indexing: " + reason);
            break;
        }
    }
    if (indexing && !d.exec("PRAGMA journal_mode=WAL", reason)) log::warn("History: " + reason);
}

}  // namespace

void Store::start(std::function<void(const std::string& error)> opened) {
    worker = std::make_unique<Worker>(std::make_unique<Database>(options.path.string()));
    Worker& w = *worker;
    worker->push(
        [&w, options = options, opened = std::move(opened)](Database& d) {
            bool indexing = false;
            const std::string error = openFile(options, d, indexing);
            if (!error.empty()) w.markUnusable();
            if (error.empty()) {
                d.keepReserve();
                w.watchFile(d.openedFile());
            }
            opened(error);
            if (error.empty()) buildIndexes(d, indexing);
        },
        Worker::Kind::Other);
    // The first retention pass, behind the opening.
    maintain();
}

bool Store::open(std::string& error) {
    if (worker) return true;
    auto result = std::make_shared<std::promise<std::string>>();
    auto reason = result->get_future();
    start([result](const std::string& failure) { result->set_value(failure); });
    error = reason.get();
    if (error.empty()) return true;
    close();
    lastMaintain.reset();
    return false;
}

void Store::openInBackground(Opened opened) {
    if (worker) {
        opened(true, {});
        return;
    }
    if (!deliver) {
        std::string error;
        const bool ok = open(error);
        opened(ok, error);
        return;
    }
    const std::uint64_t attempt = ++openings;
    start([this, attempt, deliver = deliver, opened = std::move(opened)](const std::string& error) {
        deliver([this, attempt, error, opened] {
            // Closed, or opened again, meanwhile: nobody waits for this answer.
            if (attempt != openings || !worker) return;
            if (!error.empty()) {
                close();
                lastMaintain.reset();
            }
            opened(error.empty(), error);
        });
    });
}

bool Store::isOpen() const { return worker != nullptr && worker->usable(); }

void Store::close() {
    if (!worker) return;
    ++openings;
    worker->finish();
    worker.reset();
}

namespace {

// One step of the retention purge: a batch of the current table, then the next
// step queued behind whatever came meanwhile.
struct Purge {
    std::int64_t cutoff;
    std::shared_ptr<std::atomic<bool>> running;
    std::size_t table = 0;
    int batch = kPurgeBatch;
    // The log was just emptied: a failure now is not for want of room in it.
    bool afterCheckpoint = false;
};

void purgeStep(Worker& worker, Purge purge, Database& database) {
    // Stopping: the next pass takes it up. Without the file: nothing to purge.
    if (worker.stopping() || !worker.checkFile(database)) {
        *purge.running = false;
        return;
    }
    const char* table = kRowTables[purge.table].name;
    const bool lastTry = purge.batch <= kSmallestPurgeBatch && purge.afterCheckpoint;
    const auto deleted = database.purgeBatch(table, purge.cutoff, purge.batch, lastTry);
    if (!deleted) {
        if (lastTry) {
            // Warned; the rows stay, and the writes that find no room ask again soon.
            *purge.running = false;
            worker.wantRoom();
            return;
        }
        // No room for the log of a whole batch: empty it and try less at a time.
        if (sqlite3_errcode(database.handle()) == SQLITE_FULL) {
            database.giveUpReserve(false);
            database.makeRoom();
        } else {
            database.checkpoint();
        }
        purge.afterCheckpoint = true;
        purge.batch = std::max(kSmallestPurgeBatch, purge.batch / 2);
    } else if (*deleted < purge.batch) {
        if (++purge.table == std::size(kRowTables)) {
            database.checkpoint();
            *purge.running = false;
            return;
        }
        purge.afterCheckpoint = false;
    } else {
        purge.afterCheckpoint = false;
        purge.batch = std::min(kPurgeBatch, purge.batch * 2);
    }
    worker.push([&worker, purge](Database& d) { purgeStep(worker, purge, d); }, Worker::Kind::Other);
}

}  // namespace

void Store::maintain() {
    if (!isOpen()) return;
    const auto now = clock.steady();
    if (options.retentionDays <= 0 || (lastMaintain && now - *lastMaintain < kMaintainInterval)) {
        // Also without a purge the log is emptied at every pass, so that it never stays large.
        Worker& w = *worker;
        worker->push(
            [&w](Database& d) {
                if (w.checkFile(d)) d.checkpoint();
            },
            Worker::Kind::Other);
        return;
    }
    purge(now);
}

void Store::purge(std::chrono::steady_clock::time_point now) {
    lastMaintain = now;
    *purging = true;
    const Purge step{nowSeconds() - std::int64_t{options.retentionDays} * kSecondsPerDay, purging};
    Worker& w = *worker;
    worker->push([&w, step](Database& d) { purgeStep(w, step, d); }, Worker::Kind::Other);
}

void Store::write(std::function<void(Database&)> job, const char* what, std::size_t rows) {
    // Writes that found the disk full: the purge makes room now rather than at
    // its hour, and the log goes back to the file's free pages.
    if (options.retentionDays > 0 && !*purging && worker->takeRoomWanted()) {
        const auto now = clock.steady();
        if (!lastRoomPurge || now - *lastRoomPurge >= kRoomRetryInterval) {
            lastRoomPurge = now;
            purge(now);
        } else {
            worker->wantRoom();
        }
    }
    if (worker->post(std::move(job), Worker::Kind::Write, rows)) {
        if (dropped > 0) {
            log::warn("History: caught up; " + std::to_string(dropped) + " writes were dropped");
            dropped = 0;
        }
        return;
    }
    if (dropped == 0) log::warn(std::string("History: too many writes waiting; dropping ") + what + " and others");
    dropped += rows;
}

void Store::noteDock(const std::string& dockId, const DockRecord& dock) {
    if (!isOpen()) return;
    DockRow row{dockId, dock.serialNumber, dock.model, dock.name, nowSeconds()};
    write([row = std::move(row)](Database& d) { d.write(row); }, "recording a dock", 1);
}

void Store::addEvent(const std::string& dockId, const EventRecord& event) {
    if (!isOpen()) return;
    // Whole seconds: an event before 1970 counts from the second it happened in.
    const std::int64_t at =
        event.at ? std::chrono::floor<std::chrono::seconds>(event.at->time_since_epoch()).count() : nowSeconds();
    EventRow row{dockId, at, event.type, event.port, event.sinceBootSeconds};
    write([row = std::move(row)](Database& d) { d.write(row); }, "recording an event", 1);
}

void Store::addStatus(const std::string& dockId, const StatusRecord& status) {
    if (!isOpen()) return;
    const auto now = clock.steady();
    const std::int64_t at = nowSeconds();

    std::optional<BoardRow> board;
    auto last = lastBoardSample.find(dockId);
    if (last == lastBoardSample.end() || now - last->second >= std::chrono::seconds(options.boardIntervalSeconds)) {
        // Counted before the write, so a failed write waits for the next interval too.
        lastBoardSample[dockId] = now;
        board = BoardRow{dockId, at, status.temperatureC, status.busVoltageV, status.hostAttached};
    }

    std::vector<PortRow> ports;
    for (const PortReading& reading : status.ports) {
        PortMemo& memo = lastPortSample[{dockId, reading.port}];
        if (memo.sampledAt && memo.state == reading.state &&
            now - *memo.sampledAt < std::chrono::seconds(options.portIntervalSeconds))
            continue;
        memo.state = reading.state;
        memo.sampledAt = now;
        // Milliamperes, rounded half up; none unless it fits 64 bits.
        const auto milliamps =
            reading.currentA ? truncated<std::int64_t>(*reading.currentA * 1000.0 + 0.5) : std::nullopt;
        ports.push_back({dockId, at, reading.port, reading.state, milliamps, reading.energyWh, reading.batteryPercent,
                         reading.deviceName});
    }
    if (!board && ports.empty()) return;
    const std::size_t rows = ports.size() + (board ? 1 : 0);
    write(
        [board = std::move(board), ports = std::move(ports)](Database& d) {
            if (board) d.write(*board);
            for (const auto& row : ports) d.write(row);
        },
        "recording samples", rows);
}

void Store::ask(Query query, Done done, CompleteOn where) {
    if (!worker) {
        json result;
        std::exception_ptr failure;
        try {
            result = query(nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
        done(std::move(result), failure);
        return;
    }
    auto job = [query = std::move(query), done,
                deliver = where == CompleteOn::Caller ? deliver : Deliver()](Database& d) {
        json result;
        std::exception_ptr failure;
        try {
            result = query(d.handle() != nullptr ? &d : nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
        if (deliver) {
            deliver([done, result = std::move(result), failure]() mutable { done(std::move(result), failure); });
        } else {
            done(std::move(result), failure);
        }
    };
    postRequest(std::move(job), done);
}

void Store::postRequest(std::function<void(Database&)> job, const Done& done) {
    if (!worker->post(std::move(job), Worker::Kind::Other)) {
        if (refused++ == 0) log::warn("History: too many requests waiting; refusing requests until it catches up");
        done(nullptr, std::make_exception_ptr(Busy("the history is busy; try again later")));
        return;
    }
    if (refused > 0) {
        log::warn("History: caught up; " + std::to_string(refused) + " requests were refused");
        refused = 0;
    }
}

void Store::flush() {
    if (worker) worker->waitIdle();
}

void Store::events(const std::string& dockId, int limit, Done done, CompleteOn where) {
    ask([dockId, limit](Database* d) { return d ? d->events(dockId, limit) : json::array(); }, std::move(done), where);
}

void Store::environmentSamples(const std::string& dockId, int limit, Done done, CompleteOn where) {
    ask([dockId, limit](Database* d) { return d ? d->environmentSamples(dockId, limit) : json::array(); },
        std::move(done), where);
}

void Store::portSamples(const std::string& dockId, std::optional<int> port, int limit, Done done, CompleteOn where) {
    ask([dockId, port, limit](Database* d) { return d ? d->portSamples(dockId, port, limit) : json::array(); },
        std::move(done), where);
}

void Store::pending(int limit, Done done, CompleteOn where) {
    ask(
        [limit](Database* d) {
            return d ? d->pending(limit)
                     : json{{"events", json::array()},
                            {"portSamples", json::array()},
                            {"boardSamples", json::array()},
                            {"cursor", json::object()}};
        },
        std::move(done), where);
}

namespace {

using Marks = std::array<std::optional<std::int64_t>, std::size(kRowTables)>;

// Every member is read before any table is marked, so a bad one changes nothing.
Marks cursorIds(const json& cursor) {
    Marks ids;
    for (std::size_t i = 0; i < std::size(kRowTables); ++i) ids[i] = cursorId(cursor, kRowTables[i].cursorKey);
    return ids;
}

// One batch of an acknowledgement; true when rows may be left to mark. The log
// is emptied after a full batch, so that it never holds more than one.
bool markBatch(Database& d, const Marks& ids) {
    const std::optional<std::int64_t> marks[] = {ids[0], ids[1], ids[2]};
    if (d.markUploaded(marks, kMarkBatch) < kMarkBatch) return false;
    d.checkpoint();
    return true;
}

// An acknowledgement answered later: its batches are queued one behind the
// other, so that the writes that come meanwhile go in between.
struct Marking {
    Marks ids;
    Store::Done done;
    Store::Deliver deliver;

    void answer(json result, std::exception_ptr failure) const {
        if (!deliver) return done(std::move(result), failure);
        deliver([done = done, result = std::move(result), failure]() mutable { done(std::move(result), failure); });
    }
};

void markStep(Worker& worker, Marking marking, Database& d) {
    // The batches done stay marked; the client hears that the rest are not and
    // sends the same cursor again. A stop waits for no more than the batch under way.
    auto unmarked = [&marking](const char* why) {
        marking.answer(nullptr,
                       std::make_exception_ptr(std::runtime_error(std::string("marking rows as uploaded: ") + why)));
    };
    if (worker.stopping()) return unmarked("the service is stopping");
    if (!worker.checkFile(d)) {
        // Never opened: the history is off and there is nothing to mark.
        if (!worker.fileLost()) return marking.answer(json::object(), nullptr);
        return unmarked("the history file went away");
    }
    bool more = false;
    try {
        more = markBatch(d, marking.ids);
    } catch (...) {
        // The batches before stay marked; marking again is harmless.
        return marking.answer(nullptr, std::current_exception());
    }
    if (!more) return marking.answer(json::object(), nullptr);
    worker.push([&worker, marking = std::move(marking)](Database& next) { markStep(worker, marking, next); },
                Worker::Kind::Other);
}

}  // namespace

Store::Query Store::markQuery(const json& cursor) const {
    if (!worker || !cursor.is_object()) return [](Database*) { return json::object(); };
    return [ids = cursorIds(cursor), &w = *worker](Database* d) {
        // The rows a client was given before the file went cannot be marked:
        // it must not believe they were.
        if (d == nullptr && w.fileLost())
            throw std::runtime_error("marking rows as uploaded: the history file is unavailable");
        if (d == nullptr) return json::object();
        while (markBatch(*d, ids)) {}
        return json::object();
    };
}

void Store::markUploaded(const json& cursor, Done done, CompleteOn where) {
    if (!isOpen() || !cursor.is_object()) return ask(markQuery(cursor), std::move(done), where);
    Marking marking{cursorIds(cursor), done, where == CompleteOn::Caller ? deliver : Deliver()};
    Worker& w = *worker;
    postRequest([&w, marking](Database& d) { markStep(w, marking, d); }, done);
}

Store::Query Store::statsQuery() const {
    return [options = options](Database* d) {
        json result = {{"path", options.path.string()},
                       {"retentionDays", options.retentionDays},
                       {"portIntervalSeconds", options.portIntervalSeconds},
                       {"boardIntervalSeconds", options.boardIntervalSeconds},
                       {"open", d != nullptr}};
        if (d == nullptr) return result;
        result.update(d->tableStats());
        std::error_code ec;
        const auto size = std::filesystem::file_size(options.path, ec);
        result["sizeBytes"] = ec ? json(nullptr) : json(static_cast<std::uint64_t>(size));
        return result;
    };
}

void Store::stats(Done done, CompleteOn where) { ask(statsQuery(), std::move(done), where); }

}  // namespace tavrel::store
