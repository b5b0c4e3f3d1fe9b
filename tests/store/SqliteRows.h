#pragma once

// Reading a history file the way any other program would: its own connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <string>

namespace storetest {

using nlohmann::json;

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

}  // namespace storetest
