#pragma once

#include "store/Database.h"
#include "store/FileWatch.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::store {

// The history's own thread: it holds the connection and runs every job in the
// order queued, so the event loop never waits on the file. Writes queued one
// after another run in one transaction.
class Worker {
public:
    using Job = std::function<void(Database&)>;
    enum class Kind { Write, Other };

    // Jobs waiting at most, the writes being written counted with them; beyond
    // it a job is refused (the caller reports it).
    static constexpr std::size_t kMaxQueued = 4096;
    // Writes in one transaction at most.
    static constexpr std::size_t kMaxGroup = 512;
    // Write groups in a row that end a spell of a full disk.
    static constexpr std::size_t kWrittenToRecover = 60;

    explicit Worker(std::unique_ptr<Database> database);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues a job; false, and the job is dropped, when the queue is full.
    // rows: how many rows a write holds, for the count of rows lost to a full disk.
    bool post(Job job, Kind kind, std::size_t rows = 0);
    // Queues a job whatever the queue holds: the next step of work already under way.
    void push(Job job, Kind kind);
    // Waits until nothing is queued or running, continuations included.
    void waitIdle();
    // True once finish has been asked: work that goes on by steps stops there.
    bool stopping();
    // Runs everything queued, then ends the thread and closes the connection.
    void finish();

    // False once the history file is gone from under the store (or never
    // opened): the store carries on without history.
    bool usable() const { return !lost; }
    void markUnusable() { lost = true; }
    // The file was open and then went away (removed, or replaced by another)
    // or was found damaged.
    bool fileLost() const { return gone; }
    // On the store's thread: false, after closing the connection and saying
    // why, when the path no longer names the open file.
    bool checkFile(Database& database);
    // On the store's thread, once the file is open: a change of the file's
    // name in its folder is looked at at once rather than at the next write.
    void watchFile(const std::filesystem::path& file);
    // Writes failed for want of room, or the purge could not make any: the
    // next pass of the purge should come soon rather than at its hour.
    void wantRoom() { roomWanted = true; }
    bool takeRoomWanted() { return roomWanted.exchange(false); }

private:
    struct Item {
        Job job;
        Kind kind;
        std::size_t rows = 0;
    };
    void run();
    void runOne(const Job& job);
    // False when the group could not be written for another program's lock
    // and is to be tried again.
    bool runWrites(const std::vector<Item>& group);
    void dropQueuedWrites();
    // Says once that the file is damaged and what to do about it, and lets go
    // of it: writing on would only add to the damage.
    void dropDamagedFile();
    // A group lost to a full disk: said once until writes succeed again.
    void lostToFullDisk(std::size_t rows);

    std::unique_ptr<Database> database;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    bool running = false;
    std::deque<Item> queue;
    // Writes taken from the queue and being written.
    std::size_t writing = 0;
    bool stopRequested = false;
    std::atomic<bool> lost{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> roomWanted{false};
    // Writes are waiting for another program's lock (said once per wait).
    bool lockWaited = false;
    // Writes fail for a full disk, and the rows lost since they began to.
    bool diskFull = false;
    std::size_t lostWhileFull = 0;
    std::size_t writtenSinceFull = 0;
    std::thread thread;
    // Made on the store's thread; ended after it.
    std::unique_ptr<FileWatch> watch;
};

}  // namespace tavrel::store
