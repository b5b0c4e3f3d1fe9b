#pragma once

// A history on a real temporary SQLite file, with clocks the test moves by hand
// and a second connection that reads the file the way any other program would.
#include "store/Store.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "store/SqliteRows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace storetest {

using nlohmann::json;
using tavrel::store::DockRecord;
using tavrel::store::EventRecord;
using tavrel::store::PortReading;
using tavrel::store::StatusRecord;
using tavrel::store::Store;
using tavtest::waitFor;
using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point(std::chrono::seconds(1767000000));
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(5));

    void advance(std::chrono::microseconds by) {
        wall += by;
        steady += by;
    }
    std::int64_t wallSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    }
};

// An event without a time of its own: stored at the time of recording.
inline EventRecord eventOf(std::string type, std::int32_t port = 0,
                           std::optional<std::int64_t> sinceBoot = std::nullopt) {
    EventRecord event;
    event.type = std::move(type);
    event.port = port;
    event.sinceBootSeconds = sinceBoot;
    return event;
}

// A port showing a state and nothing else.
inline PortReading portIn(std::int32_t port, std::string state = "") {
    PortReading reading;
    reading.port = port;
    reading.state = std::move(state);
    return reading;
}

// A status of these ports and no board readings.
inline StatusRecord statusOf(std::vector<PortReading> ports) {
    StatusRecord status;
    status.ports = std::move(ports);
    return status;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" as a time.
inline std::chrono::system_clock::time_point timeOf(const char* text) {
    std::tm parts{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                          &parts.tm_min, &parts.tm_sec, &ms),
              7)
        << text;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(ms);
}

// Holds the store's thread inside a query's completion, once it has reached
// it, until the promise given back is set: what is queued meanwhile waits.
inline std::promise<void> holdStoreThread(Store& store) {
    auto started = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto reached = started->get_future();
    store.stats([started, gate = release.get_future().share()](json, std::exception_ptr) {
        started->set_value();
        gate.wait();
    });
    reached.wait();
    return release;
}

// Looks every `poll` until done() holds; false when it does not after ten seconds.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Waits until the store says it has let go of its file, as "history.stats"
// shows it; false when it has not after ten seconds.
inline bool waitUntilClosed(Store& store) {
    return waitUntil([&] { return waitFor(store, &Store::stats)["open"] != true; }, 1ms);
}

// Waits until the log holds part; false when it does not after ten seconds.
inline bool waitForLog(const tavtest::CapturedLog& log, const std::string& part) {
    return waitUntil([&] { return log.contains(part); }, 5ms);
}

class StoreTest : public ::testing::Test {
protected:
    // The stores a test opened and still holds: what they have queued is
    // written before the file is read.
    std::vector<tavrel::store::Store*> live;
    struct Forget {
        std::vector<tavrel::store::Store*>* live;
        void operator()(tavrel::store::Store* store) const {
            live->erase(std::find(live->begin(), live->end(), store));
            delete store;
        }
    };
    using StorePtr = std::unique_ptr<tavrel::store::Store, Forget>;

    tavtest::TempDir dir{"tvh"};
    std::filesystem::path file = dir / "data" / "history.sqlite";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    tavrel::store::Options options(int retentionDays = 30) const {
        tavrel::store::Options o;
        o.path = file;
        o.retentionDays = retentionDays;
        return o;
    }
    tavrel::store::Clock clocks() const {
        auto c = clock;
        return {[c] { return c->wall; }, [c] { return c->steady; }};
    }
    StorePtr openStore(int retentionDays = 30) { return openStore(options(retentionDays)); }
    StorePtr openStore(const tavrel::store::Options& o) {
        StorePtr store(new tavrel::store::Store(o, clocks()), Forget{&live});
        live.push_back(store.get());
        std::string error;
        EXPECT_TRUE(store->open(error)) << error;
        return store;
    }
    // A history restored from a backup: a thousand docks of its own, in a
    // file beside the history's folder.
    std::filesystem::path makeBackup() {
        const auto backup = dir / "backup.sqlite";
        std::filesystem::remove(backup);
        {
            tavrel::store::Options o = options(0);
            o.path = backup;
            tavrel::store::Store created(o, clocks());
            std::string error;
            EXPECT_TRUE(created.open(error)) << error;
        }
        execSql(backup,
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000) "
                "INSERT INTO docks (dock_id, first_seen, last_seen) SELECT 'OTHER' || i, 1, 1 FROM n");
        return backup;
    }
    // The history's path holds that backup, sound, with its own rows only, also
    // once a store has opened it again.
    void expectTheBackup(const std::string& what) {
        const char* docks = "SELECT count(*), sum(dock_id LIKE 'OTHER%') FROM docks";
        EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])")) << what;
        EXPECT_EQ(readRows(file, docks), json::parse("[[1000, 1000]]")) << what;
        auto store = openStore(0);
        EXPECT_EQ(rows(docks), json::parse("[[1000, 1000]]")) << what;
        store.reset();
        EXPECT_EQ(readRows(file, "PRAGMA integrity_check"), json::parse(R"([["ok"]])")) << what;
    }
    json rows(const std::string& sql) const {
        for (auto* store : live) store->flush();
        return readRows(file, sql);
    }
};

}  // namespace storetest
