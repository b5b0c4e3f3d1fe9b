#pragma once

// A history on a real temporary SQLite file, with clocks the test moves by hand
// and a second connection that reads the file the way any other program would.
#include "store/Store.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "store/SqliteRows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace storetest {

using nlohmann::json;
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
    json rows(const std::string& sql) const {
        for (auto* store : live) store->flush();
        return readRows(file, sql);
    }
};

}  // namespace storetest
