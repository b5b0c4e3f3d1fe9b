/*
 * Holds one prepared statement: a failed prepare warns and leaves it null, binds pass straight to
 * SQLite (an empty text or an absent value bound as NULL), and step returns SQLite's own code.
 */
#include "store/Statement.h"

#include "core/Log.h"

namespace tavrel::store {

Statement::Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        log::warn(std::string("History: ") + sqlite3_errmsg(db));
        // Finalising null is a harmless no-op in SQLite, so this is fine whatever prepare left.
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt); }

void Statement::bindText(int index, const std::string& text) {
    // The whole string: a NUL inside must not end it early (an id "A\0x" is not "A").
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// So a "" serial, model, state or device name is stored as NULL, never as an empty string.
void Statement::bindTextOrNull(int index, const std::string& text) {
    if (text.empty())
        sqlite3_bind_null(stmt, index);
    else
        bindText(index, text);
}

void Statement::bindInt(int index, int value) { sqlite3_bind_int(stmt, index, value); }

void Statement::bindInt64(int index, std::int64_t value) { sqlite3_bind_int64(stmt, index, value); }

void Statement::bindInt64(int index, std::optional<std::int64_t> value) {
    if (value)
        sqlite3_bind_int64(stmt, index, *value);
    else
        sqlite3_bind_null(stmt, index);
}

void Statement::bindDouble(int index, std::optional<double> value) {
    if (value)
        sqlite3_bind_double(stmt, index, *value);
    else
        sqlite3_bind_null(stmt, index);
}

int Statement::step() { return sqlite3_step(stmt); }

}  // namespace tavrel::store
