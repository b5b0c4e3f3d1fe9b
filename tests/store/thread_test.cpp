// The store's own thread: what the caller queues is written in order and in
// full, a queue that overflows says so, large operations leave no large log
// behind, and the purge makes room on a nearly full disk.
#include "StoreFixture.h"

#include "store/Worker.h"
#include "support/CapturedLog.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

using namespace storetest;

namespace {

// The size the store cuts its log back to.
constexpr std::uint64_t kWalLimit = 4 * 1024 * 1024;

std::uint64_t walSize(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.string() + "-wal", ec);
    return ec ? 0 : size;
}

// Port samples of dock "A" at the given time, planted in big transactions.
void plantSamples(const std::filesystem::path& file, int count, std::int64_t at) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
        sql += "INSERT INTO port_samples (dock_id, at, port, state) VALUES ('A', " + std::to_string(at) + ", " +
               std::to_string(i % 16) + ", 'charging');";
        if (i % 20000 == 19999) sql += "COMMIT; BEGIN;";
    }
    execSql(file, sql + "COMMIT;");
}

// The largest the log of file gets while work runs, as another program sees it.
std::uint64_t largestLog(const std::filesystem::path& file, const std::function<void()>& work) {
    std::atomic<bool> working{true};
    std::uint64_t largest = 0;
    std::thread watch([&] {
        while (working) largest = std::max(largest, walSize(file));
    });
    work();
    working = false;
    watch.join();
    return largest;
}

// Two docks of sixteen ports recording every second, every port changing its
// state at each tick: 32 port samples a tick, and a board sample of each at the first.
struct TwoDocks {
    tavrel::store::Store& store;
    ManualClock& clock;
    int tick = 0;
    void record(int ticks) {
        for (int i = 0; i < ticks; ++i, ++tick) {
            for (const char* dock : {"X", "Y"}) {
                StatusRecord status;
                status.temperatureC = 30;
                for (int port = 1; port <= 16; ++port)
                    status.ports.push_back(portIn(port, tick % 2 == 0 ? "charging" : "charged"));
                store.addStatus(dock, status);
            }
            clock.advance(1s);
            store.flush();
        }
    }
};

// A small tmpfs at a folder while it lives; error says why there is none.
struct SmallDisk {
    std::filesystem::path at;
    std::string error;
    SmallDisk(const std::filesystem::path& folder, const char* size) : at(folder) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size) != 0)
            error = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (error.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

// Takes every byte the disk of folder has left.
void fillDisk(const std::filesystem::path& filler) {
    const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    off_t end = 0;
    for (off_t chunk : {off_t{1} << 20, off_t{64} << 10, off_t{4} << 10})
        while (::posix_fallocate(fd, end, chunk) == 0) end += chunk;
    ::close(fd);
}

}  // namespace

TEST_F(StoreTest, WritesQueuedBeforeCloseAreAllWrittenInOrder) {
    auto store = openStore();
    // Within the queue's bound: nothing is dropped.
    for (int i = 0; i < 1500; ++i) {
        store->addEvent("A", eventOf("e" + std::to_string(i)));
        clock->advance(61s);
        store->addStatus("A", statusOf({portIn(1, "charging")}));
    }
    store.reset();
    const json events = rows("SELECT id, type FROM events ORDER BY id");
    ASSERT_EQ(events.size(), 1500u);
    for (int i = 0; i < 1500; ++i) EXPECT_EQ(events[i], (json{i + 1, "e" + std::to_string(i)})) << i;
    EXPECT_EQ(rows("SELECT count(*) FROM port_samples"), json::parse("[[1500]]"));
}

TEST_F(StoreTest, AFullQueueDropsWritesAndSaysSo) {
    tavtest::CapturedLog log;
    auto store = openStore(0);
    store->flush();
    // Hold the store's thread inside a query's completion.
    auto release = holdStoreThread(*store);
    const int over = 10;
    for (std::size_t i = 0; i < tavrel::store::Worker::kMaxQueued + over; ++i) store->addEvent("A", {});
    EXPECT_EQ(log.count("History: too many writes waiting; dropping recording an event and others"), 1u);
    // A query that finds no room is answered with a failure, not dropped.
    std::string refused;
    store->pending(1, [&refused](json, std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            refused = e.what();
        }
    });
    EXPECT_EQ(refused, "the history is busy; try again later");
    release.set_value();
    store->flush();
    store->addEvent("A", {});
    EXPECT_EQ(log.count("History: caught up; " + std::to_string(over) + " writes were dropped"), 1u) << log.str();
    EXPECT_EQ(rows("SELECT count(*) FROM events")[0][0], tavrel::store::Worker::kMaxQueued + 1);
}

TEST_F(StoreTest, TheLogShrinksBackAfterALargeOperation) {
    const std::int64_t old = clock->wallSeconds() - 40 * 86400LL;
    struct Case {
        const char* what;
        int retentionDays;
        std::int64_t at;
        std::function<void(tavrel::store::Store&)> operation;
        const char* left;
    };
    const Case cases[] = {
        {"acknowledging every row", 0, clock->wallSeconds(),
         [](tavrel::store::Store& s) {
             waitFor(s, &Store::markUploaded, json{{"portSamples", 1000000000}});
         },
         "SELECT count(*) FROM port_samples WHERE uploaded = 0"},
        {"the purge at open", 30, old, [](tavrel::store::Store&) {}, "SELECT count(*) FROM port_samples"},
        {"the housekeeping pass without retention", 0, clock->wallSeconds(),
         [](tavrel::store::Store& s) { s.maintain(); }, "SELECT count(*) FROM port_samples WHERE uploaded = 1"},
    };
    for (const auto& c : cases) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        { auto created = openStore(0); }
        plantSamples(file, 120000, c.at);
        if (std::string(c.what) == "the housekeeping pass without retention") {
            // A large log left by a program that never empties it.
            auto store = openStore(0);
            store->flush();
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
            sqlite3_exec(other, "PRAGMA wal_autocheckpoint=0; UPDATE port_samples SET uploaded = 1", nullptr, nullptr,
                         nullptr);
            EXPECT_GT(walSize(file), kWalLimit) << c.what;
            // Kept open, so that its closing does not empty the log itself.
            c.operation(*store);
            store->flush();
            EXPECT_LE(walSize(file), kWalLimit) << c.what;
            sqlite3_close(other);
            continue;
        }
        auto store = openStore(c.retentionDays);
        c.operation(*store);
        store->flush();
        EXPECT_EQ(rows(c.left), json::parse("[[0]]")) << c.what;
        EXPECT_LE(walSize(file), kWalLimit) << c.what;
    }
}

TEST_F(StoreTest, ThePurgeMakesRoomOnANearlyFullDisk) {
    const auto disk = dir / "small";
    SmallDisk mounted(disk, "size=8m");
    if (!mounted.error.empty()) GTEST_SKIP() << mounted.error;

    tavrel::store::Options o = options(30);
    o.path = disk / "history.sqlite";
    {
        tavrel::store::Store created(o, clocks());
        std::string error;
        ASSERT_TRUE(created.open(error)) << error;
    }
    // Old rows until the disk is full, but for a little room kept aside.
    {
        std::ofstream(disk / "aside") << std::string(192 * 1024, 'x');
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(o.path.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        const std::string old = std::to_string(clock->wallSeconds() - 40 * 86400LL);
        std::string batch = "BEGIN;";
        for (int i = 0; i < 2000; ++i)
            batch += "INSERT INTO port_samples (dock_id, at, port, state) VALUES ('A', " + old + ", " +
                     std::to_string(i % 16) + ", 'standby');";
        batch += "COMMIT;";
        int rounds = 0;
        while (sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && rounds < 1000) ++rounds;
        sqlite3_exec(db, "ROLLBACK; PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_GT(rounds, 5);
        std::filesystem::remove(disk / "aside");
    }
    tavtest::CapturedLog log;
    tavrel::store::Store store(o, clocks());
    std::string error;
    ASSERT_TRUE(store.open(error)) << error;
    // Two docks record every second while the purge runs.
    TwoDocks docks{store, *clock};
    const auto record = [&docks](int ticks) { docks.record(ticks); };
    record(60);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE dock_id = 'A'"), json::parse("[[0]]"))
        << log.str();
    // The purge has made room; how many ticks that took depends on how fast the
    // store's thread ran it. Thirty more ticks are sixty good writes in a row, after
    // which a full disk that writes met is over and said to be.
    record(30);
    EXPECT_EQ(log.count(" rows were lost while the disk was full\n"),
              log.count("History: writing rows: database or disk is full"))
        << log.str();
    // With the room made, every row of every tick is written again.
    log.take();
    const std::int64_t from = clock->wallSeconds();
    record(10);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE at >= " + std::to_string(from)),
              json::parse("[[320]]"))
        << log.str();
    EXPECT_EQ(log.str().find("WARN"), std::string::npos) << log.str();
    // The room made inside the file takes new rows.
    store.addEvent("A", eventOf("attach"));
    store.addStatus("A", statusOf({portIn(1, "charging")}));
    EXPECT_EQ(waitFor(store, &Store::events, "A", 10).size(), 1u);
    EXPECT_EQ(waitFor(store, &Store::portSamples, "A", std::nullopt, 10).size(), 1u);
    EXPECT_EQ(log.str().find("History: deleting old rows"), std::string::npos) << log.str();
}

// A history with a 30-day retention, made on a 16 MiB tmpfs of its own.
class SmallDiskTest : public StoreTest {
protected:
    std::filesystem::path disk = dir / "small";
    SmallDisk mounted{disk, "size=16m"};
    tavrel::store::Options o = [this] {
        auto made = options(30);
        made.path = disk / "history.sqlite";
        return made;
    }();
    std::filesystem::path reserve = disk / "history.sqlite-reserve";

    void SetUp() override {
        if (!mounted.error.empty()) GTEST_SKIP() << mounted.error;
        auto created = openStore(o);
    }
};

TEST_F(SmallDiskTest, AFullDiskRecoversByItselfOnceRowsExpire) {
    EXPECT_EQ(std::filesystem::file_size(reserve), 4u << 20);
    // Rows that expire 20 s after the start, none of them expired at the open.
    plantSamples(o.path, 30000, clock->wallSeconds() - 30 * 86400LL + 20);
    tavtest::CapturedLog log;
    auto opened = openStore(o);
    tavrel::store::Store& store = *opened;
    TwoDocks docks{store, *clock};
    const auto record = [&docks](int ticks) { docks.record(ticks); };
    record(3);
    // Another program takes the disk's last byte while the log holds pages.
    fillDisk(disk / "filler");
    record(37);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE dock_id = 'A'"), json::parse("[[0]]"))
        << log.str();
    // Recording goes on: every row of the last ticks is there.
    const std::int64_t from = clock->wallSeconds();
    record(10);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE at >= " + std::to_string(from)),
              json::parse("[[320]]"))
        << log.str();
    // One line when the writes began to fail, one when they have been back a minute.
    docks.record(60);
    EXPECT_EQ(log.count("WARN  History: "), 2u) << log.str();
    EXPECT_EQ(log.count("WARN  History: writing rows: database or disk is full; rows are lost until there is room "
                        "again\n"),
              1u)
        << log.str();
    EXPECT_EQ(log.count(" rows were lost while the disk was full\n"), 1u) << log.str();
    // Room on the disk again: the reserve is taken back whole.
    std::filesystem::remove(disk / "filler");
    record(1);
    EXPECT_EQ(std::filesystem::file_size(reserve), 4u << 20);
}

TEST_F(SmallDiskTest, WithNothingToPurgeTheReservesLastPartWaitsForThePurge) {
    // Rows that expire an hour after the start.
    plantSamples(o.path, 20000, clock->wallSeconds() - 30 * 86400LL + 3600);
    tavtest::CapturedLog log;
    auto opened = openStore(o);
    TwoDocks docks{*opened, *clock};
    fillDisk(disk / "filler");
    // Nothing expires for the first 40 minutes: new rows take the reserve but its last part.
    docks.record(2400);
    EXPECT_EQ(std::filesystem::file_size(reserve), 1u << 20) << log.str();
    std::int64_t from = clock->wallSeconds();
    docks.record(10);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE at >= " + std::to_string(from)),
              json::parse("[[0]]"));
    // Once the rows have expired the purge deletes them, and recording resumes.
    clock->advance(std::chrono::minutes(20));
    docks.record(30);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE dock_id = 'A'"), json::parse("[[0]]"))
        << log.str();
    from = clock->wallSeconds();
    docks.record(10);
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples WHERE at >= " + std::to_string(from)),
              json::parse("[[320]]"))
        << log.str();
    docks.record(60);
    // A few lines over the hour, not one a tick: a full disk and the writes
    // back for a minute, in turn, for each part of the reserve and the room the purge made.
    const std::string full =
        "WARN  History: writing rows: database or disk is full; rows are lost until there is room again";
    const std::string again = " rows were lost while the disk was full";
    const std::size_t lines = log.count("WARN  History: ");
    EXPECT_LE(lines, 10u) << log.str();
    EXPECT_EQ(log.count(full), lines / 2) << log.str();
    EXPECT_EQ(log.count(again), lines / 2) << log.str();
    EXPECT_LT(log.str().rfind(full), log.str().rfind(again)) << log.str();
}

TEST_F(StoreTest, AnotherProgramsWriteLockHoldsTheRowsUntilItGoes) {
    // One tick of a dock: a board sample and eight port samples, queued as one write.
    const auto tick = [](tavrel::store::Store& store, const std::string& dock) {
        StatusRecord status;
        for (int port = 1; port <= 8; ++port) status.ports.push_back(portIn(port, "charging"));
        store.addStatus(dock, status);
    };
    const std::string holding = "History: writing rows: database is locked; holding them until the lock is released";
    struct Case {
        const char* what;
        std::chrono::milliseconds busyTimeout;
        // The lock goes while the first wait for it lasts; else the store is
        // stopped while it is still held.
        bool releasedWhileWaiting;
        bool stopWhileHeld;
        std::size_t rowsWritten;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        // Held for a moment: the store's thread waits for it and loses nothing.
        {"a short hold", std::chrono::minutes(5), true, false, 9, {}},
        // Held beyond the wait: the rows wait, with the ticks that come meanwhile.
        {"a long hold", std::chrono::milliseconds(50), false, false, 27, {holding}},
        // A stop does not wait for the lock to go: what waits is lost, said once more.
        {"a stop while held",
         std::chrono::milliseconds(50),
         false,
         true,
         0,
         {holding, "History: writing rows: database is locked"}},
    };
    for (const auto& c : cases) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        tavtest::CapturedLog log;
        auto o = options(0);
        o.busyTimeout = c.busyTimeout;
        auto store = std::make_unique<tavrel::store::Store>(o, clocks());
        std::string error;
        ASSERT_TRUE(store->open(error)) << error;
        store->flush();
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        tick(*store, "A");
        if (c.releasedWhileWaiting) {
            // Let the store's thread reach the lock before it is let go.
            std::this_thread::sleep_for(200ms);
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        } else {
            // The first wait is over and the rows are still there; two more docks tick.
            while (!log.contains("database is locked")) std::this_thread::sleep_for(5ms);
            tick(*store, "B");
            tick(*store, "C");
            if (c.stopWhileHeld) store.reset();
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (store) store->flush();
        sqlite3_close(other);
        EXPECT_EQ(readRows(file, "SELECT (SELECT count(*) FROM port_samples) + (SELECT count(*) FROM board_samples)"),
                  json::array({json::array({c.rowsWritten})}))
            << c.what;
        EXPECT_EQ(log.count("WARN  History: "), c.warnings.size()) << c.what << "\n" << log.str();
        for (const auto& warning : c.warnings) EXPECT_EQ(log.count(warning + "\n"), 1u) << c.what << "\n" << log.str();
    }
}

TEST_F(StoreTest, RowsHeldForAnotherProgramsLockStayWithinTheQueuesBound) {
    tavtest::CapturedLog log;
    auto o = options(0);
    o.busyTimeout = std::chrono::milliseconds(20);
    auto store = openStore(o);
    store->flush();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    store->addStatus("A", statusOf({portIn(1, "charging")}));
    while (!log.contains("database is locked")) std::this_thread::sleep_for(5ms);
    // The held write takes one place in the queue; the events take the rest.
    const int over = 10;
    for (std::size_t i = 0; i < tavrel::store::Worker::kMaxQueued + over; ++i) store->addEvent("A", {});
    EXPECT_EQ(log.count("History: too many writes waiting; dropping recording an event and others"), 1u);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store->flush();
    store->addEvent("A", {});
    EXPECT_EQ(log.count("History: caught up; " + std::to_string(over + 1) + " writes were dropped"), 1u) << log.str();
    EXPECT_EQ(rows("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM port_samples)"),
              (json{{tavrel::store::Worker::kMaxQueued, 1}}));
}

TEST_F(StoreTest, DroppedWritesAreCountedInRows) {
    tavtest::CapturedLog log;
    auto store = openStore(0);
    store->flush();
    auto release = holdStoreThread(*store);
    for (std::size_t i = 0; i < tavrel::store::Worker::kMaxQueued; ++i) store->addEvent("A", {});
    // Three docks' first ticks: a board sample and four port samples each.
    for (const char* dock : {"B", "C", "D"}) {
        StatusRecord status;
        for (int port = 1; port <= 4; ++port) status.ports.push_back(portIn(port, "charging"));
        store->addStatus(dock, status);
    }
    release.set_value();
    store->flush();
    store->addEvent("A", {});
    EXPECT_EQ(log.count("History: caught up; 15 writes were dropped"), 1u) << log.str();
}

TEST_F(StoreTest, AcknowledgingEveryRowKeepsTheLogSmall) {
    { auto created = openStore(0); }
    plantSamples(file, 400000, clock->wallSeconds());
    auto store = openStore(0);
    store->flush();
    const auto largest = largestLog(file, [&] {
        waitFor(*store, &Store::markUploaded, json{{"portSamples", 1000000000}});
    });
    EXPECT_EQ(rows("SELECT count(*) FROM port_samples WHERE uploaded = 0"), json::parse("[[0]]"));
    EXPECT_LE(largest, 4 * kWalLimit);
}

TEST_F(StoreTest, IndexingALongHistoryKeepsTheLogSmall) {
    { auto created = openStore(0); }
    plantSamples(file, 400000, clock->wallSeconds());
    // As a build without the service's own indexes left it.
    execSql(file,
            "DROP INDEX port_samples_by_dock; DROP INDEX port_samples_by_port; DROP INDEX port_samples_by_at; "
            "PRAGMA wal_checkpoint(TRUNCATE)");
    const auto largest = largestLog(file, [&] {
        auto store = openStore(0);
        store->flush();
        EXPECT_EQ(waitFor(*store, &Store::portSamples, "A", 3, 1).size(), 1u);
    });
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name LIKE 'port_samples_by_%'"), json::parse("[[4]]"));
    EXPECT_EQ(rows("PRAGMA journal_mode"), json::parse(R"([["wal"]])"));
    EXPECT_LE(largest, kWalLimit);
}

TEST_F(StoreTest, WritesGoInBetweenTheBatchesOfALargeAcknowledgement) {
    { auto created = openStore(0); }
    plantSamples(file, 100000, clock->wallSeconds());
    auto store = openStore(0);
    store->flush();
    // Hold the store's thread so that the acknowledgement and the write queue in that order.
    auto release = holdStoreThread(*store);
    std::promise<json> answered;
    store->markUploaded({{"portSamples", 1000000000}}, [&](json answer, std::exception_ptr failure) {
        // Read by another connection the moment the acknowledgement is answered.
        json seen = readRows(file,
                             "SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM port_samples "
                             "WHERE uploaded = 0)");
        answered.set_value(failure ? json("failed") : json{answer, seen});
    });
    store->addEvent("A", eventOf("attach"));
    release.set_value();
    EXPECT_EQ(answered.get_future().get(), json::parse("[{}, [[1, 0]]]"));
}

TEST_F(StoreTest, AnAcknowledgementCutShortIsAFailure) {
    // Rows of five batches of marking.
    constexpr int kRows = 100000;
    constexpr int kBatch = 20000;
    { auto created = openStore(0); }
    plantSamples(file, kRows, clock->wallSeconds());
    const auto planted = dir / "planted.sqlite";
    std::filesystem::copy_file(file, planted);
    const auto moved = dir / "moved.sqlite";
    struct Case {
        const char* what;
        // Done while the store's thread waits between the first batch and the
        // next, which it takes up once release is set; gives the file that then holds the rows.
        std::function<std::filesystem::path(StorePtr&, std::promise<void>& release)> meanwhile;
        const char* failure;
        // A stop asked for right after the release may miss the next batch by a hair.
        int markedAtMost;
    };
    const Case cases[] = {
        {"the file renamed away",
         [&](StorePtr&, std::promise<void>& release) {
             std::filesystem::rename(file, moved);
             release.set_value();
             return moved;
         },
         "marking rows as uploaded: the history file went away", kBatch},
        {"the service stopping",
         [&](StorePtr& store, std::promise<void>& release) {
             release.set_value();
             store.reset();
             return file;
         },
         "marking rows as uploaded: the service is stopping", 2 * kBatch},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(moved);
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        std::filesystem::copy_file(planted, file, std::filesystem::copy_options::overwrite_existing);
        auto store = openStore(0);
        store->flush();
        std::promise<std::string> answer;
        store->markUploaded(
            {{"portSamples", 1000000000}},
            [&answer](json result, std::exception_ptr failure) {
                if (!failure) return answer.set_value(result.dump());
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    answer.set_value(e.what());
                }
            },
            Store::CompleteOn::StoreThread);
        auto release = holdStoreThread(*store);
        const auto holder = c.meanwhile(store, release);
        EXPECT_EQ(answer.get_future().get(), c.failure) << c.what;
        store.reset();
        const json marked = readRows(holder, "SELECT count(*) FROM port_samples WHERE uploaded = 1");
        EXPECT_GE(marked[0][0].get<int>(), kBatch) << c.what;
        EXPECT_LE(marked[0][0].get<int>(), c.markedAtMost) << c.what;
    }
}
