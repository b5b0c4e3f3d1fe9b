#pragma once

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>

namespace tavrel::store {

// One prepared statement, finalised when the holder goes out of scope on every
// path. A statement that cannot be prepared leaves the holder empty after a
// "History: " warning; the caller then skips its work.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt != nullptr; }
    sqlite3_stmt* get() const { return stmt; }

    // Parameters count from 1. Texts are copied by SQLite.
    void bindText(int index, const std::string& text);
    // An empty text is bound as NULL.
    void bindTextOrNull(int index, const std::string& text);
    void bindInt(int index, int value);
    void bindInt64(int index, std::int64_t value);
    void bindInt64(int index, std::optional<std::int64_t> value);
    void bindDouble(int index, std::optional<double> value);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

private:
    sqlite3_stmt* stmt = nullptr;
};

}  // namespace tavrel::store
