// SQLite loaded when the history first opens its file, not at start-up: a
// service that keeps no history maps none of it (about 0.25 MiB resident).
//
// The program defines the SQLite functions the history calls; each passes
// the call on to libsqlite3, loaded on the first. The linker then finds
// every one of them here, and the program does not need the library
// (--as-needed), as the MQTT and InfluxDB clients are loaded only when
// configured. A function the history takes up later and that is missing
// here comes from the library as linked: it is then mapped again at start,
// which tests/service/lifecycle_test.cpp shows; add it to the table below.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The versioned name is the one a runtime installation provides. The message in sqlite3_errstr
// spells it out again, so change both together.
constexpr char kSoname[] = "libsqlite3.so.0";

// The types come from sqlite3.h, so a pointer has the signature of the function it stands for.
// api() fills the table once, before handing it out; after that it is only read, and threads need
// no lock for it. A new function needs a field here, a take() in api() and a definition in the
// extern "C" part.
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
    decltype(&sqlite3_column_blob) column_blob = nullptr;
    decltype(&sqlite3_bind_blob) bind_blob = nullptr;
    decltype(&sqlite3_errcode) errcode = nullptr;
    decltype(&sqlite3_create_function_v2) create_function_v2 = nullptr;
    decltype(&sqlite3_aggregate_context) aggregate_context = nullptr;
    decltype(&sqlite3_result_blob) result_blob = nullptr;
    decltype(&sqlite3_result_error) result_error = nullptr;
    decltype(&sqlite3_result_error_nomem) result_error_nomem = nullptr;
    decltype(&sqlite3_result_zeroblob) result_zeroblob = nullptr;
    decltype(&sqlite3_value_double) value_double = nullptr;
    decltype(&sqlite3_value_int64) value_int64 = nullptr;
};

// The cast takes its type from the field, so the compiler cannot tell when `name` belongs to
// another function: name and field must be kept in step by hand.
template <class Function> bool take(void *library, const char *name, Function *&to)
{
    // The lookup goes through the library's own handle. A search of the whole program could find
    // the function of the same name defined below, which would then call itself without end.
    to = reinterpret_cast<Function *>(dlsym(library, name));
    return to != nullptr;
}

// Loads the library once (thread-safe); null when it or one of its
// functions is missing.
const Api *api()
{
    // The language runs this initialiser once, and threads that arrive meanwhile wait for it. A
    // failure is remembered too: a library installed later is found only after a restart.
    static const Api *const loaded = []() -> const Api * {
        // RTLD_NOW makes an unresolvable reference fail here, where it can be reported, and not in
        // the middle of a later call. The handle is never closed, so the pointers hold until the
        // process ends.
        void *library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        // Static because its address outlives the lambda.
        static Api a;
        // The chain stops at the first name not found. A partly filled table is never handed out,
        // so no caller has to test a single pointer.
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
            take(library, "sqlite3_column_bytes", a.column_bytes) &&
            take(library, "sqlite3_column_blob", a.column_blob) &&
            take(library, "sqlite3_bind_blob", a.bind_blob) &&
            take(library, "sqlite3_errcode", a.errcode) &&
            take(library, "sqlite3_create_function_v2", a.create_function_v2) &&
            take(library, "sqlite3_aggregate_context", a.aggregate_context) &&
            take(library, "sqlite3_result_blob", a.result_blob) &&
            take(library, "sqlite3_result_error", a.result_error) &&
            take(library, "sqlite3_result_error_nomem", a.result_error_nomem) &&
            take(library, "sqlite3_result_zeroblob", a.result_zeroblob) &&
            take(library, "sqlite3_value_double", a.value_double) &&
            take(library, "sqlite3_value_int64", a.value_int64);
        return all ? &a : nullptr;
    }();
    return loaded;
}

// Every call but the opening one has a connection, a statement or a
// function's context, which only a loaded library gives.
const Api &loaded()
{
    const Api *a = api();
    // Reached when a handle is used although loading failed, which is an error in the calling
    // code. Ending the process here gives a clear message, where going on would call through a
    // null table.
    if (a == nullptr) {
        std::fputs("quentard: an SQLite handle without the library\n", stderr);
        std::abort();
    }
    return *a;
}

}  // namespace

extern "C" {

// Normally the call that loads the library. When that fails the caller sees an ordinary SQLite
// error and needs no case of its own.
int sqlite3_open_v2(const char *filename, sqlite3 **db, int flags, const char *vfs)
{
    if (api() == nullptr) {
        // With the handle null, the usual clean-up after a failed open works without the library:
        // sqlite3_close_v2 returns SQLITE_OK, and sqlite3_errmsg gives the loader's own message.
        if (db != nullptr)
            *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return loaded().open_v2(filename, db, flags, vfs);
}
// Needs no handle, so it may be the first call and load the library itself. Without the library
// `rc` is ignored, as the load failure is the cause to report.
const char *sqlite3_errstr(int rc)
{
    if (api() == nullptr)
        return "the SQLite library (libsqlite3.so.0) cannot be loaded";
    return loaded().errstr(rc);
}
// These three accept no connection (null), which needs no library.
int sqlite3_close_v2(sqlite3 *db) { return db != nullptr ? loaded().close_v2(db) : SQLITE_OK; }
// After a failed load the path is null connection, sqlite3_errstr(SQLITE_NOMEM), then the "cannot
// be loaded" text. With the library present, null gives its out-of-memory text, as SQLite itself
// does.
const char *sqlite3_errmsg(sqlite3 *db)
{
    return db != nullptr ? loaded().errmsg(db) : sqlite3_errstr(SQLITE_NOMEM);
}
int sqlite3_errcode(sqlite3 *db) { return db != nullptr ? loaded().errcode(db) : SQLITE_NOMEM; }

// Has no branch for null, unlike sqlite3_errcode: after a failed load this would end the process
// in loaded(), so ask only with an open connection.
int sqlite3_extended_errcode(sqlite3 *db) { return loaded().extended_errcode(db); }
int sqlite3_extended_result_codes(sqlite3 *db, int on)
{
    return loaded().extended_result_codes(db, on);
}
int sqlite3_busy_timeout(sqlite3 *db, int ms) { return loaded().busy_timeout(db, ms); }
// Text returned through `errmsg` is the library's allocation and is released with sqlite3_free,
// which is not among the functions passed on here; a null `errmsg` asks for none.
int sqlite3_exec(sqlite3 *db, const char *sql, int (*callback)(void *, int, char **, char **),
                 void *arg, char **errmsg)
{
    return loaded().exec(db, sql, callback, arg, errmsg);
}
int sqlite3_changes(sqlite3 *db) { return loaded().changes(db); }
int sqlite3_db_readonly(sqlite3 *db, const char *name) { return loaded().db_readonly(db, name); }
// The library calls these functions back while a statement runs, so the sqlite3_result_ and
// sqlite3_value_ calls made in them find it loaded. A scalar function passes `call`; an aggregate
// passes `step` and `final` instead.
int sqlite3_create_function_v2(sqlite3 *db, const char *name, int args, int encoding, void *app,
                               void (*call)(sqlite3_context *, int, sqlite3_value **),
                               void (*step)(sqlite3_context *, int, sqlite3_value **),
                               void (*final)(sqlite3_context *), void (*destroy)(void *))
{
    return loaded().create_function_v2(db, name, args, encoding, app, call, step, final, destroy);
}
// The statement belongs to the caller, who ends it with sqlite3_finalize.
int sqlite3_prepare_v3(sqlite3 *db, const char *sql, int bytes, unsigned int flags,
                       sqlite3_stmt **stmt, const char **tail)
{
    return loaded().prepare_v3(db, sql, bytes, flags, stmt, tail);
}
int sqlite3_step(sqlite3_stmt *stmt) { return loaded().step(stmt); }
int sqlite3_reset(sqlite3_stmt *stmt) { return loaded().reset(stmt); }
// Null is a harmless no-op, answered with 0 (SQLITE_OK), so a statement that was never prepared
// can be finalized without loading anything.
int sqlite3_finalize(sqlite3_stmt *stmt) { return stmt != nullptr ? loaded().finalize(stmt) : 0; }
int sqlite3_clear_bindings(sqlite3_stmt *stmt) { return loaded().clear_bindings(stmt); }
// `index` counts from 1. The destructor goes through unchanged, so SQLITE_STATIC still obliges the
// caller to keep the text alive, and SQLITE_TRANSIENT still makes the library copy it.
int sqlite3_bind_text(sqlite3_stmt *stmt, int index, const char *text, int bytes,
                      void (*destructor)(void *))
{
    return loaded().bind_text(stmt, index, text, bytes, destructor);
}
int sqlite3_bind_blob(sqlite3_stmt *stmt, int index, const void *data, int bytes,
                      void (*destructor)(void *))
{
    return loaded().bind_blob(stmt, index, data, bytes, destructor);
}
int sqlite3_bind_null(sqlite3_stmt *stmt, int index) { return loaded().bind_null(stmt, index); }
int sqlite3_bind_int64(sqlite3_stmt *stmt, int index, sqlite3_int64 value)
{
    return loaded().bind_int64(stmt, index, value);
}
int sqlite3_bind_double(sqlite3_stmt *stmt, int index, double value)
{
    return loaded().bind_double(stmt, index, value);
}
// `column` counts from 0, unlike the index of the bind calls. Ask before reading the value, since
// a read in another type may convert it.
int sqlite3_column_type(sqlite3_stmt *stmt, int column)
{
    return loaded().column_type(stmt, column);
}
// The text is the library's and lasts until the next step, reset or finalize of the statement, or
// a conversion of the column; copy it before then.
const unsigned char *sqlite3_column_text(sqlite3_stmt *stmt, int column)
{
    return loaded().column_text(stmt, column);
}
const void *sqlite3_column_blob(sqlite3_stmt *stmt, int column)
{
    return loaded().column_blob(stmt, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt *stmt, int column)
{
    return loaded().column_int64(stmt, column);
}
double sqlite3_column_double(sqlite3_stmt *stmt, int column)
{
    return loaded().column_double(stmt, column);
}
// Call it after sqlite3_column_text or sqlite3_column_blob, as a conversion there can change the
// length.
int sqlite3_column_bytes(sqlite3_stmt *stmt, int column)
{
    return loaded().column_bytes(stmt, column);
}
// Gives the same zeroed block for each row of one group, and the library frees it after the final
// callback. Null can mean out of memory, or a request for 0 bytes when no row came before.
void *sqlite3_aggregate_context(sqlite3_context *context, int bytes)
{
    return loaded().aggregate_context(context, bytes);
}
void sqlite3_result_blob(sqlite3_context *context, const void *data, int bytes,
                         void (*destructor)(void *))
{
    loaded().result_blob(context, data, bytes, destructor);
}
void sqlite3_result_error(sqlite3_context *context, const char *text, int bytes)
{
    loaded().result_error(context, text, bytes);
}
void sqlite3_result_error_nomem(sqlite3_context *context) { loaded().result_error_nomem(context); }
// The library makes the zero bytes itself, so there is no buffer to pass or free.
void sqlite3_result_zeroblob(sqlite3_context *context, int bytes)
{
    loaded().result_zeroblob(context, bytes);
}
// The value belongs to the library and is good only during the callback that received it.
double sqlite3_value_double(sqlite3_value *value) { return loaded().value_double(value); }
sqlite3_int64 sqlite3_value_int64(sqlite3_value *value) { return loaded().value_int64(value); }

}  // extern "C"
