#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tavrel::store {

// Rows as they are written: what the recording side handed over, with the dock
// id and the time the store gives them.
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

// Seconds either side of a stored event within which the same event (dock,
// type, port and the dock's own time) counts as a repeat and is not stored again.
inline constexpr std::int64_t kRepeatedEventSeconds = 5;

// How often a file that moved is tried again while it is kept for its log.
inline constexpr std::chrono::seconds kMovedFileRetry{1};

// One history connection and every statement run on it. Used by one thread at a
// time. Without a connection (before the file is opened, after it failed to
// open, after the file was taken away or found damaged) handle() is null and
// nothing is run.
class Database {
public:
    // path: the history's path as the user gave it, for messages.
    explicit Database(std::string path) : path(std::move(path)) {}
    Database(sqlite3* db, std::string path) : db(db), path(std::move(path)) {}
    // Lets go as detach does; a file that moved and still cannot be let go is
    // closed anyway, saying what the user must do before the path is opened.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Takes the open connection and the descriptor that locks the file; file is
    // the name the connection was opened with, watched by stillInPlace.
    // busyTimeout: how long the connection waits for another program's lock.
    void attach(sqlite3* connection, int lock, const std::filesystem::path& file, int busyTimeoutMs);
    // Closes the connection and lets go of the file's lock. SQLite neither
    // empties nor removes the log of a file that has moved, and whatever file
    // has the name next would read that log as its own: such a file is let go
    // only once its log is empty and no other program has it open (the index
    // of the log beside the path describes it while one has). Until then it
    // is kept (keepsMovedFile) and the path must not be opened; both are said.
    void detach();
    bool keepsMovedFile() const { return movedDb != nullptr; }
    // Tries again to let go of the file that moved.
    void tryLettingGo();
    // False, with what happened, when the path no longer names the open file
    // (removed, or another file put in its place).
    bool stillInPlace(std::string& what) const;

    sqlite3* handle() const { return db; }
    // The name the connection was opened with.
    const std::filesystem::path& openedFile() const { return file; }
    const std::string& name() const { return path; }

    // Rows of a write group. A row that cannot be written is noted rather than
    // logged, so that a group that fails says so once (takeWriteFailure).
    void write(const DockRow& row);
    // An event already stored for the dock (same type, port and dock time, at
    // within kRepeatedEventSeconds) is not stored again.
    void write(const EventRow& row);
    void write(const BoardRow& row);
    void write(const PortRow& row);
    // What the first failed write since the last call was doing, with SQLite's
    // reason, and how many rows failed; "" when none did.
    std::string takeWriteFailure(std::size_t& rows);
    // A write failed since the last call because the disk was full.
    bool takeDiskFull();

    // The newest limit rows of one dock, oldest first.
    nlohmann::json events(const std::string& dockId, int limit) const;
    nlohmann::json environmentSamples(const std::string& dockId, int limit) const;
    nlohmann::json portSamples(const std::string& dockId, std::optional<int> port, int limit) const;
    // The oldest pending rows of each table and the cursor that covers them.
    nlohmann::json pending(int limit) const;
    // Marks at most `batch` pending rows up to each table's id, in table order
    // and id order, as one transaction, and returns how many; fewer than batch
    // means none is left. Throws std::runtime_error naming the failure.
    std::int64_t markUploaded(const std::optional<std::int64_t> (&ids)[3], std::int64_t batch);
    // Row counts, times and pending counts of each table (no settings, no size).
    nlohmann::json tableStats() const;

    // Deletes up to `batch` rows older than cutoff from one table. Returns the
    // number deleted, or nothing when the delete failed (after its warning).
    std::optional<std::int64_t> purgeBatch(const char* table, std::int64_t cutoff, int batch, bool warn);
    // Copies the log into the file and cuts the log back to nothing.
    void checkpoint();
    // The disk is full: empties the log, and from now on has it emptied every
    // few pages, so that it reuses the room it has rather than asking for more.
    void makeRoom();
    // Room set aside beside the file ("<file>-reserve") while the disk has it:
    // on a full disk, the checkpoint needs room for the pages the log adds to
    // the file and the purge room for its log, before any expired row is gone.
    // keepReserve takes it whole when the disk has room for what is missing and
    // more; giveUpReserve hands a part of it to the disk, false when none is
    // left. Writes leave the last part to the purge, which must run to make
    // room once rows expire, also when the rest went to new rows meanwhile.
    // The reserve is opened once, without following links, and used only when
    // it is a regular file of our own with one name and no larger than a
    // reserve; anything else of that name is left alone, with one warning, and
    // the history goes without a reserve.
    void keepReserve();
    bool giveUpReserve(bool keepLastPart);
    // A reserve is in use and not whole.
    bool reserveShort() const { return !reserveWhole && !reserveRefused; }
    // Empties the log into the file unless another program's reader still needs
    // it (then the next write tries again): a log left beside the path would be
    // applied to whatever file has the name next, should this one be replaced.
    void emptyLog();
    // Runs a text of statements; false with SQLite's reason.
    bool exec(const char* sql, std::string& error) const;
    // Warns of a failure, unless it is the file's damage, which is said once
    // by whoever lets go of the file.
    void logFailure(const std::string& what) const;
    // Right after a failure: whether it, or one before, showed the file to be
    // damaged (malformed, or not a database at all).
    bool noteDamage() const;
    bool damaged() const { return !damage.empty(); }
    // SQLite's reason when the damage was found.
    const std::string& damageFound() const { return damage; }

private:
    void noteWriteFailure(const char* what);
    bool openReserve();
    void release(bool stopping);
    // Empties the moved file's log into it and lets go of the file, saying that
    // the path may be opened; false, with why not, while it cannot.
    bool emptyMovedLog(std::string& why);
    void closeMovedFile();

    sqlite3* db = nullptr;
    std::string path;
    int lockFd = -1;
    std::filesystem::path file;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string writeFailure;
    std::size_t failedRows = 0;
    bool diskFull = false;
    bool reserveWhole = false;
    int reserveFd = -1;
    bool reserveRefused = false;
    int busyTimeoutMs = 0;
    mutable std::string damage;
    // A file that moved, kept until its log is empty, and its lock.
    sqlite3* movedDb = nullptr;
    int movedLock = -1;
};

}  // namespace tavrel::store
