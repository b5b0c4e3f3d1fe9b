#include "store/Worker.h"

#include "core/Log.h"
#include "core/Text.h"

#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace tavrel::store {

Worker::Worker(std::unique_ptr<Database> db) : database(std::move(db)), thread([this] { run(); }) {}

Worker::~Worker() { finish(); }

bool Worker::post(Job job, Kind kind, std::size_t rows) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested || queue.size() + writing >= kMaxQueued) return false;
        queue.push_back({std::move(job), kind, rows});
    }
    wake.notify_one();
    return true;
}

void Worker::push(Job job, Kind kind) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back({std::move(job), kind});
    }
    wake.notify_one();
}

void Worker::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return queue.empty() && !running; });
}

bool Worker::stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

void Worker::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    watch.reset();
    database.reset();
}

void Worker::runOne(const Job& job) {
    try {
        job(*database);
    } catch (const std::exception& e) {
        log::warn(std::string("History: ") + e.what());
    }
}

bool Worker::checkFile(Database& d) {
    if (d.handle() == nullptr) return false;
    std::string what;
    if (d.stillInPlace(what)) return true;
    log::warn("History: " + text::printable(d.name()) + " " + what + "; carrying on without history");
    d.detach();
    gone = true;
    lost = true;
    return false;
}

void Worker::watchFile(const std::filesystem::path& file) {
    watch = std::make_unique<FileWatch>(file, [this] { push([this](Database& d) { checkFile(d); }, Kind::Other); });
}

bool Worker::runWrites(const std::vector<Item>& group) {
    // Without a file (gone, or never opened) the rows have nowhere to go.
    if (!checkFile(*database)) return true;
    sqlite3* db = database->handle();
    std::size_t rows = 0;
    for (const auto& item : group) rows += item.rows;
    // The write lock is taken (waiting out another program's for a while) once
    // for the group.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(db) == SQLITE_BUSY && !stopping()) {
            // Another program holds the file: the rows wait for it, and what
            // comes meanwhile waits behind them, within the queue's bound.
            if (!lockWaited)
                log::warn(std::string("History: writing rows: ") + sqlite3_errmsg(db) +
                          "; holding them until the lock is released");
            lockWaited = true;
            return false;
        }
        if (sqlite3_errcode(db) == SQLITE_FULL) {
            lostToFullDisk(rows);
            return true;
        }
        database->logFailure("writing rows");
        // Stopping: the writes still queued would each wait out the same lock.
        if (sqlite3_errcode(db) == SQLITE_BUSY) dropQueuedWrites();
        return true;
    }
    lockWaited = false;
    for (const auto& item : group) runOne(item.job);
    std::size_t failed = 0;
    const std::string failure = database->takeWriteFailure(failed);
    bool full = database->takeDiskFull();
    // A failed write may have ended the transaction already (a full disk rolls it back).
    const bool open = !sqlite3_get_autocommit(db);
    bool commitFailed = false;
    if (open && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        commitFailed = true;
        full = full || sqlite3_errcode(db) == SQLITE_FULL;
        if (!full) database->logFailure("writing rows");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const bool committed = open && !commitFailed;
    if (full) {
        lostToFullDisk(committed ? failed : rows);
        return true;
    }
    if (!commitFailed && failed > 0 && !database->damaged())
        log::warn("History: " + failure + (failed > 1 ? " (" + std::to_string(failed) + " rows)" : std::string()));
    // Back for good once writes have gone well for a while (about a minute of
    // ticks): near the edge of a full disk they may come and go.
    if (committed && diskFull && ++writtenSinceFull >= kWrittenToRecover) {
        log::warn("History: writing rows again; " + std::to_string(lostWhileFull) +
                  " rows were lost while the disk was full");
        diskFull = false;
        lostWhileFull = 0;
    }
    // Room set aside again once the disk has it; until then expired rows are
    // purged within seconds rather than at the hour, so that the file has room.
    if (committed) {
        database->keepReserve();
        if (database->reserveShort()) wantRoom();
    }
    return true;
}

void Worker::lostToFullDisk(std::size_t rows) {
    if (!diskFull)
        log::warn("History: writing rows: database or disk is full; rows are lost until there is room again");
    diskFull = true;
    writtenSinceFull = 0;
    lostWhileFull += rows;
    // The room set aside lets the log go back into the file and the purge
    // delete expired rows, whose room then takes the next writes; the log is
    // emptied every few pages from now on, so that it reuses its room.
    database->giveUpReserve(true);
    database->makeRoom();
    wantRoom();
}

void Worker::dropDamagedFile() {
    log::warn("History: " + text::printable(database->name()) + " is damaged (" + database->damageFound() +
              "); carrying on without history until tavrel is restarted: restore a backup over it, or move it away "
              "so that a new one is made");
    database->detach();
    gone = true;
    lost = true;
}

void Worker::dropQueuedWrites() {
    std::lock_guard<std::mutex> lock(mutex);
    queue.erase(std::remove_if(queue.begin(), queue.end(), [](const Item& item) { return item.kind == Kind::Write; }),
                queue.end());
}

void Worker::run() {
    std::vector<Item> group;
    // A file that moved is kept for its log, and tried again at nextTry.
    bool retrying = false;
    auto nextTry = std::chrono::steady_clock::time_point();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!database->keepsMovedFile()) {
            retrying = false;
        } else if (!retrying) {
            // It was tried once when it was kept.
            retrying = true;
            nextTry = now + kMovedFileRetry;
        } else if (now >= nextTry) {
            database->tryLettingGo();
            retrying = database->keepsMovedFile();
            nextTry = now + kMovedFileRetry;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto ready = [this] { return stopRequested || !queue.empty(); };
            if (retrying)
                wake.wait_until(lock, nextTry, ready);
            else
                wake.wait(lock, ready);
            if (queue.empty()) {
                if (stopRequested) return;
                continue;
            }
            running = true;
            group.push_back(std::move(queue.front()));
            queue.pop_front();
            if (group.front().kind == Kind::Write) {
                while (!queue.empty() && queue.front().kind == Kind::Write && group.size() < kMaxGroup) {
                    group.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
                // Counted against the bound while written: a group that finds
                // another program's lock comes back to the queue.
                writing = group.size();
            }
        }
        if (group.front().kind == Kind::Write) {
            if (!runWrites(group)) {
                std::lock_guard<std::mutex> lock(mutex);
                queue.insert(queue.begin(), std::make_move_iterator(group.begin()),
                             std::make_move_iterator(group.end()));
                writing = 0;
            }
        } else {
            runOne(group.front().job);
        }
        // A file that moved may look damaged through the log beside the path,
        // which is no longer its own: that is said as its move.
        if (database->handle() != nullptr && database->damaged() && checkFile(*database)) dropDamagedFile();
        // Nothing written stays in the log once the job is done.
        if (database->handle() != nullptr) database->emptyLog();
        group.clear();
        std::lock_guard<std::mutex> lock(mutex);
        writing = 0;
        running = false;
        if (queue.empty()) idle.notify_all();
    }
}

}  // namespace tavrel::store
