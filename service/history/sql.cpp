/*
 * Wraps a database handle and prepared statements so that destructors, moves and close() release
 * them. A statement is prepared in its constructor, bound, stepped through its rows, then reset
 * before it runs again. A failed prepare throws nothing: it leaves a null handle, which ok() shows
 * and step() answers with SQLITE_MISUSE.
 */
#include "history/sql.h"

#include <utility>

namespace qd::history {

Statement::Statement(sqlite3 *db, std::string_view sql)
{
    // The length goes along in bytes, so `sql` needs no terminating zero. Text without a statement
    // in it also leaves stmt_ null, though SQLite returns SQLITE_OK.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK)
        stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement &&other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement &Statement::bind(int index, int64_t value)
{
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement &Statement::bind(int index, double value)
{
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement &Statement::bind(int index, std::string_view value)
{
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind_blob(int index, std::string_view value)
{
    // Bound by reference: the caller keeps it until the statement's reset().
    sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    return *this;
}

Statement &Statement::bind_null(int index)
{
    sqlite3_bind_null(stmt_, index);
    return *this;
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

void Statement::reset()
{
    // sqlite3_reset() keeps the bound values, so they are cleared separately; that also lets go of
    // the memory bind_blob() points to.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const
{
    // Text before byte count: fetching the text may convert the value, and the count has to be
    // that of the converted text.
    const auto *p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char *>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::string_view Statement::blob(int column) const
{
    const void *p = sqlite3_column_blob(stmt_, column);
    return p ? std::string_view(static_cast<const char *>(p),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string_view();
}

int Connection::open(const std::string &path, int flags, std::string &error)
{
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, and its message must be read before close()
        // drops it.
        error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        return rc;
    }
    // Extended codes keep the primary one in the low byte: SQLITE_CORRUPT_INDEX, 779, & 0xff is
    // 11, SQLITE_CORRUPT, so is_corrupt() still matches.
    sqlite3_extended_result_codes(db_, 1);
    return SQLITE_OK;
}

void Connection::close()
{
    // With statements still alive, sqlite3_close_v2() puts off the real close until the last is
    // finalized.
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

int Connection::exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int64_t Connection::scalar(const char *sql, int64_t fallback)
{
    Statement s(db_, sql);
    // SQL that does not compile, a query without rows and a NULL (MAX() over an empty table) all
    // end in `fallback`.
    if (s.ok() && s.step() == SQLITE_ROW && !s.null(0))
        return s.int64(0);
    return fallback;
}

std::string Connection::error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

int Connection::code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

}  // namespace qd::history
