// A thin hold on SQLite's C interface: a connection and prepared statements
// that finalize and close themselves, and the error texts of both.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qd::history {

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3 *db, std::string_view sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Binding by position, from 1; each returns *this for chains.
    Statement &bind(int index, int64_t value);
    Statement &bind(int index, double value);
    Statement &bind(int index, std::string_view value);
    Statement &bind_blob(int index, std::string_view value);
    Statement &bind_null(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code; reset() before the next run.
    int step();
    void reset();
    int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) const;
    // Valid until the next step() or reset().
    std::string_view blob(int column) const;

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

class Connection {
  public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // SQLITE_OK or the error code; `error` then says why.
    int open(const std::string &path, int flags, std::string &error);
    void close();
    sqlite3 *get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs statements without results; SQLITE_OK or the error code.
    int exec(const char *sql);
    // The first column of the first row of a query, or `fallback`.
    int64_t scalar(const char *sql, int64_t fallback = 0);
    std::string error() const;  // the last error's text
    int code() const;           // and its primary code

  private:
    sqlite3 *db_ = nullptr;
};

// Whether an error code means the file itself is damaged (or no database).
inline bool is_corrupt(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace qd::history
