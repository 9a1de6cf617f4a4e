// SQLite loaded when the history first opens its file, not at start-up: a
// service that keeps no history maps none of it (about 0.25 MiB resident).
//
// The program defines the SQLite functions the history calls; each passes
// the call on to libsqlite3, loaded on the first. The linker then finds
// every one of them here, and the program does not need the library
// (--as-needed), as the MQTT and InfluxDB clients are loaded only when
// configured. A function the history takes up later and that is missing
// here comes from the library as linked: it is then mapped again, and the
// memory benchmark shows it.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdint>

namespace {

constexpr char kSoname[] = "libsqlite3.so.0";

struct Api {
    decltype(&sqlite3_open_v2) open_v2 = nullptr;
    decltype(&sqlite3_close_v2) close_v2 = nullptr;
    decltype(&sqlite3_errmsg) errmsg = nullptr;
    decltype(&sqlite3_errstr) errstr = nullptr;
    decltype(&sqlite3_extended_errcode) extended_errcode = nullptr;
    decltype(&sqlite3_extended_result_codes) extended_result_codes = nullptr;
    decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
    decltype(&sqlite3_exec) exec = nullptr;
    decltype(&sqlite3_changes) changes = nullptr;
    decltype(&sqlite3_db_readonly) db_readonly = nullptr;
    decltype(&sqlite3_prepare_v3) prepare_v3 = nullptr;
    decltype(&sqlite3_step) step = nullptr;
    decltype(&sqlite3_reset) reset = nullptr;
    decltype(&sqlite3_finalize) finalize = nullptr;
    decltype(&sqlite3_clear_bindings) clear_bindings = nullptr;
    decltype(&sqlite3_bind_text) bind_text = nullptr;
    decltype(&sqlite3_bind_null) bind_null = nullptr;
    decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&sqlite3_bind_double) bind_double = nullptr;
    decltype(&sqlite3_column_type) column_type = nullptr;
    decltype(&sqlite3_column_text) column_text = nullptr;
    decltype(&sqlite3_column_int64) column_int64 = nullptr;
    decltype(&sqlite3_column_double) column_double = nullptr;
    decltype(&sqlite3_column_bytes) column_bytes = nullptr;
};

template <class Function> bool take(void *library, const char *name, Function *&to)
{
    to = reinterpret_cast<Function *>(dlsym(library, name));
    return to != nullptr;
}

// Loads the library once (thread-safe); null when it or one of its
// functions is missing.
const Api *api()
{
    static const Api *const loaded = []() -> const Api * {
        void *library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static Api a;
        const bool all =
            take(library, "sqlite3_open_v2", a.open_v2) &&
            take(library, "sqlite3_close_v2", a.close_v2) &&
            take(library, "sqlite3_errmsg", a.errmsg) &&
            take(library, "sqlite3_errstr", a.errstr) &&
            take(library, "sqlite3_extended_errcode", a.extended_errcode) &&
            take(library, "sqlite3_extended_result_codes", a.extended_result_codes) &&
            take(library, "sqlite3_busy_timeout", a.busy_timeout) &&
            take(library, "sqlite3_exec", a.exec) && take(library, "sqlite3_changes", a.changes) &&
            take(library, "sqlite3_db_readonly", a.db_readonly) &&
            take(library, "sqlite3_prepare_v3", a.prepare_v3) &&
            take(library, "sqlite3_step", a.step) && take(library, "sqlite3_reset", a.reset) &&
            take(library, "sqlite3_finalize", a.finalize) &&
            take(library, "sqlite3_clear_bindings", a.clear_bindings) &&
            take(library, "sqlite3_bind_text", a.bind_text) &&
            take(library, "sqlite3_bind_null", a.bind_null) &&
            take(library, "sqlite3_bind_int64", a.bind_int64) &&
            take(library, "sqlite3_bind_double", a.bind_double) &&
            take(library, "sqlite3_column_type", a.column_type) &&
            take(library, "sqlite3_column_text", a.column_text) &&
            take(library, "sqlite3_column_int64", a.column_int64) &&
            take(library, "sqlite3_column_double", a.column_double) &&
            take(library, "sqlite3_column_bytes", a.column_bytes);
        return all ? &a : nullptr;
    }();
    return loaded;
}

// Every call but the opening one has a connection or a statement, which
// only a loaded library gives: without it they report misuse.
const Api &loaded() { return *api(); }

}  // namespace

extern "C" {

int sqlite3_open_v2(const char *filename, sqlite3 **db, int flags, const char *vfs)
{
    if (api() == nullptr) {
        if (db != nullptr)
            *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return loaded().open_v2(filename, db, flags, vfs);
}

const char *sqlite3_errstr(int rc)
{
    if (api() == nullptr)
        return "the SQLite library (libsqlite3.so.0) cannot be loaded";
    return loaded().errstr(rc);
}

int sqlite3_close_v2(sqlite3 *db) { return api() != nullptr ? loaded().close_v2(db) : SQLITE_OK; }
const char *sqlite3_errmsg(sqlite3 *db)
{
    return api() != nullptr ? loaded().errmsg(db) : sqlite3_errstr(SQLITE_CANTOPEN);
}
int sqlite3_extended_errcode(sqlite3 *db)
{
    return api() != nullptr ? loaded().extended_errcode(db) : SQLITE_MISUSE;
}
int sqlite3_extended_result_codes(sqlite3 *db, int on)
{
    return api() != nullptr ? loaded().extended_result_codes(db, on) : SQLITE_MISUSE;
}
int sqlite3_busy_timeout(sqlite3 *db, int ms)
{
    return api() != nullptr ? loaded().busy_timeout(db, ms) : SQLITE_MISUSE;
}
int sqlite3_exec(sqlite3 *db, const char *sql, int (*callback)(void *, int, char **, char **),
                 void *arg, char **errmsg)
{
    return api() != nullptr ? loaded().exec(db, sql, callback, arg, errmsg) : SQLITE_MISUSE;
}
int sqlite3_changes(sqlite3 *db) { return api() != nullptr ? loaded().changes(db) : 0; }
int sqlite3_db_readonly(sqlite3 *db, const char *name)
{
    return api() != nullptr ? loaded().db_readonly(db, name) : -1;
}
int sqlite3_prepare_v3(sqlite3 *db, const char *sql, int bytes, unsigned int flags,
                       sqlite3_stmt **stmt, const char **tail)
{
    if (api() == nullptr) {
        if (stmt != nullptr)
            *stmt = nullptr;
        return SQLITE_MISUSE;
    }
    return loaded().prepare_v3(db, sql, bytes, flags, stmt, tail);
}
int sqlite3_step(sqlite3_stmt *stmt)
{
    return api() != nullptr ? loaded().step(stmt) : SQLITE_MISUSE;
}
int sqlite3_reset(sqlite3_stmt *stmt)
{
    return api() != nullptr ? loaded().reset(stmt) : SQLITE_MISUSE;
}
int sqlite3_finalize(sqlite3_stmt *stmt)
{
    return api() != nullptr ? loaded().finalize(stmt) : SQLITE_OK;
}
int sqlite3_clear_bindings(sqlite3_stmt *stmt)
{
    return api() != nullptr ? loaded().clear_bindings(stmt) : SQLITE_MISUSE;
}
int sqlite3_bind_text(sqlite3_stmt *stmt, int index, const char *text, int bytes,
                      void (*destructor)(void *))
{
    return api() != nullptr ? loaded().bind_text(stmt, index, text, bytes, destructor)
                            : SQLITE_MISUSE;
}
int sqlite3_bind_null(sqlite3_stmt *stmt, int index)
{
    return api() != nullptr ? loaded().bind_null(stmt, index) : SQLITE_MISUSE;
}
int sqlite3_bind_int64(sqlite3_stmt *stmt, int index, sqlite3_int64 value)
{
    return api() != nullptr ? loaded().bind_int64(stmt, index, value) : SQLITE_MISUSE;
}
int sqlite3_bind_double(sqlite3_stmt *stmt, int index, double value)
{
    return api() != nullptr ? loaded().bind_double(stmt, index, value) : SQLITE_MISUSE;
}
int sqlite3_column_type(sqlite3_stmt *stmt, int column)
{
    return api() != nullptr ? loaded().column_type(stmt, column) : SQLITE_NULL;
}
const unsigned char *sqlite3_column_text(sqlite3_stmt *stmt, int column)
{
    return api() != nullptr ? loaded().column_text(stmt, column) : nullptr;
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt *stmt, int column)
{
    return api() != nullptr ? loaded().column_int64(stmt, column) : 0;
}
double sqlite3_column_double(sqlite3_stmt *stmt, int column)
{
    return api() != nullptr ? loaded().column_double(stmt, column) : 0;
}
int sqlite3_column_bytes(sqlite3_stmt *stmt, int column)
{
    return api() != nullptr ? loaded().column_bytes(stmt, column) : 0;
}

}  // extern "C"
