#pragma once

// A history on a real temporary SQLite file, with clocks the test moves by hand
// and a second connection that reads the file the way any other program would.
#include "store/Store.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace storetest {

using nlohmann::json;
using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(std::chrono::seconds(1767000000));
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(5));

    void advance(std::chrono::microseconds by) {
        wall += by;
        steady += by;
    }
    std::int64_t wallSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    }
};

// Every row of a query on its own connection, each row an array of its column values.
inline json readRows(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    json rows = json::array();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << file;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            json row = json::array();
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt, i)); break;
                    case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, i)); break;
                    case SQLITE_TEXT: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); break;
                    default: row.push_back(nullptr);
                }
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Runs statements on its own connection (to plant rows a test needs).
inline void execSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The text the history gives for a stored time.
inline std::string storedTime(std::int64_t seconds) {
    char text[32];
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

class StoreTest : public ::testing::Test {
protected:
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
    std::unique_ptr<tavrel::store::Store> openStore(int retentionDays = 30) {
        auto store = std::make_unique<tavrel::store::Store>(options(retentionDays), clocks());
        std::string error;
        EXPECT_TRUE(store->open(error)) << error;
        return store;
    }
    json rows(const std::string& sql) const { return readRows(file, sql); }
};

}  // namespace storetest
