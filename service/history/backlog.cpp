// An outlet's backlog: rows of the `backlog` table under the outlet's name,
// on a connection of the outlet's own thread.
#include <algorithm>
#include <cstdio>

#include "history/database.h"

namespace qd::history {

namespace {

// size_ is counted once in open() and then kept in step by push() and pop_through(), so size()
// needs no query. This holds as long as nothing else changes the outlet's rows.
class FileBacklog : public Backlog {
  public:
    // A limit of 0 becomes 1, or push() would drop the very row it has just inserted.
    FileBacklog(std::string outlet, std::size_t max_items)
        : outlet_(std::move(outlet)), max_(std::max<std::size_t>(max_items, 1))
    {
    }

    bool open(const std::string &path, int cache_kib)
    {
        std::string error;
        // Without SQLITE_OPEN_CREATE the file must exist already. NOMUTEX leaves out SQLite's own
        // locking, so one thread at a time may use this object.
        if (db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error) != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db_.get(), 5000);
        char pragmas[96];
        std::snprintf(pragmas, sizeof pragmas, "PRAGMA cache_size=-%d; PRAGMA synchronous=FULL;",
                      cache_kib);
        if (db_.exec(pragmas) != SQLITE_OK)
            return false;
        push_ = Statement(db_.get(), "INSERT INTO backlog(outlet, t, payload) VALUES(?1, ?2, ?3)");
        front_ = Statement(
            db_.get(), "SELECT id, t, payload FROM backlog WHERE outlet = ?1 ORDER BY id LIMIT ?2");
        pop_ = Statement(db_.get(), "DELETE FROM backlog WHERE outlet = ?1 AND id <= ?2");
        // The subquery finds the newest row past the limit: with ids 1 to 6 and a limit of 5,
        // OFFSET 5 from the newest lands on id 1. With too few rows it gives NULL, which matches
        // nothing.
        drop_ =
            Statement(db_.get(), "DELETE FROM backlog WHERE outlet = ?1 AND id <= (SELECT id FROM "
                                 "backlog WHERE outlet = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
        Statement count(db_.get(), "SELECT count(*) FROM backlog WHERE outlet = ?1");
        count.bind(1, outlet_);
        if (!push_.ok() || !front_.ok() || !pop_.ok() || !drop_.ok() || count.step() != SQLITE_ROW)
            return false;
        size_ = static_cast<std::size_t>(count.int64(0));
        return true;
    }

    bool push(int64_t time_ms, const std::string &payload) override
    {
        push_.bind(1, outlet_).bind(2, time_ms).bind(3, payload);
        const bool ok = push_.step() == SQLITE_DONE;
        push_.reset();
        if (!ok)
            return false;
        ++size_;
        // The new row is already stored, so a drop that fails does not fail the push; size_ stays
        // above the limit and the next push tries again.
        if (size_ > max_) {
            drop_.bind(1, outlet_).bind(2, static_cast<int64_t>(max_));
            if (drop_.step() == SQLITE_DONE)
                size_ -= static_cast<std::size_t>(sqlite3_changes(db_.get()));
            drop_.reset();
        }
        return true;
    }

    std::vector<BacklogItem> front(std::size_t count) override
    {
        std::vector<BacklogItem> items;
        front_.bind(1, outlet_).bind(2, static_cast<int64_t>(count));
        while (front_.step() == SQLITE_ROW)
            items.push_back({front_.int64(0), front_.int64(1), front_.text(2)});
        // The reset ends the read, which could otherwise hold back WAL checkpoints.
        front_.reset();
        return items;
    }

    // AUTOINCREMENT gives later rows higher ids, so items pushed since the caller's front() stay.
    bool pop_through(int64_t id) override
    {
        pop_.bind(1, outlet_).bind(2, id);
        const bool ok = pop_.step() == SQLITE_DONE;
        // The min keeps the unsigned count from wrapping below zero.
        if (ok)
            size_ -= std::min(size_, static_cast<std::size_t>(sqlite3_changes(db_.get())));
        pop_.reset();
        return ok;
    }

    std::size_t size() override { return size_; }

  private:
    std::string outlet_;
    std::size_t max_;
    std::size_t size_ = 0;
    Connection db_;
    Statement push_, front_, pop_, drop_;
};

}  // namespace

std::unique_ptr<Backlog> Database::backlog(const std::string &outlet, std::size_t max_items)
{
    if (!db_)
        return nullptr;
    auto b = std::make_unique<FileBacklog>(outlet, max_items);
    // A quarter of the main cache, at least 64 KiB: 2048 gives 512, 100 gives 64.
    if (!b->open(path_, std::max(limits_.cache_kib / 4, 64)))
        return nullptr;
    return b;
}

}  // namespace qd::history
