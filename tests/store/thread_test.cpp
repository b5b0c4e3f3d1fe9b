// The store's own thread: what the caller queues is written in order and in
// full, a queue that overflows says so, large operations leave no large log
// behind, and the purge makes room on a nearly full disk.
#include "StoreFixture.h"

#include "store/Worker.h"
#include "support/CapturedLog.h"

#include <sys/mount.h>

#include <fstream>
#include <future>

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

}  // namespace

TEST_F(StoreTest, WritesQueuedBeforeCloseAreAllWrittenInOrder) {
    auto store = openStore();
    // Within the queue's bound: nothing is dropped.
    for (int i = 0; i < 1500; ++i) {
        store->addEvent("A", {{"type", "e" + std::to_string(i)}});
        clock->advance(61s);
        store->addStatus("A", {{"ports", {{{"port", 1}, {"state", "charging"}}}}});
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
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    store->stats([&started, gate](json, std::exception_ptr) {
        started.set_value();
        gate.wait();
    });
    started.get_future().wait();
    const int over = 10;
    for (std::size_t i = 0; i < tavrel::store::Worker::kMaxQueued + over; ++i) store->addEvent("A", json::object());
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
    store->addEvent("A", json::object());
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
             s.markUploaded({{"portSamples", 1000000000}});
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
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};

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
    store.flush();
    EXPECT_EQ(readRows(o.path, "SELECT count(*) FROM port_samples"), json::parse("[[0]]")) << log.str();
    // The room made inside the file takes new rows.
    store.addEvent("A", {{"type", "attach"}});
    store.addStatus("A", {{"ports", {{{"port", 1}, {"state", "charging"}}}}});
    EXPECT_EQ(store.events("A", 10).size(), 1u);
    EXPECT_EQ(store.portSamples("A", std::nullopt, 10).size(), 1u);
    EXPECT_EQ(log.str().find("History: deleting old rows"), std::string::npos) << log.str();
}
