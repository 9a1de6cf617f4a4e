// The history outlet: listens to the store, and on a thread of its own
// writes each sweep to the SQLite file, keeps the days, and trims the file.
// Whatever happens to the file (damaged, newer schema, read-only, full),
// the service goes on: status() says why the history is not ok, one log
// line says what to do, and the file is tried again each minute.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/config.h"
#include "history/database.h"
#include "history/days.h"
#include "store/history.h"
#include "store/store.h"

namespace qd::history {

struct Options {
    std::string path;
    Limits limits;
    // Gaps between two sweeps longer than this are the service's absence,
    // not time in a stage or with the controller down.
    int64_t max_gap_ms = 5 * kMinuteMs;
    // 0: each sweep is committed (and synced) before the next; else the
    // sweeps of this long go in one transaction, which costs far less CPU
    // and loses up to this much to a kill or a power cut.
    int64_t commit_every_ms = 0;
};

// The file's place: history.path, else $STATE_DIRECTORY/history.db (the
// unit's StateDirectory=), else ~/.local/state/quentar/NAME/history.db.
std::string default_path(const Settings &settings);
// The options the settings give (history.*, and gaps from the poll interval
// and the longest reconnect pause).
Options options_from(const Settings &settings);

// What the history keeps of a sweep: the numbers and states read in it
// (status block, lifetime counters, further fields), at the sweep's end.
Record record_of(const Sweep &sweep);
DaySample day_sample_of(const Sweep &sweep);

class Recorder : public HistorySource {
  public:
    explicit Recorder(Options options);
    ~Recorder() override;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Subscribes to the store and starts the writer thread.
    void start(Store &store);
    void stop();
    // Waits (a bounded while) until every snapshot handed over is written.
    bool drain(int timeout_ms);

    HistoryStatus status() const override;
    bool history(const HistoryRequest &request, HistoryAnswer &answer,
                 std::string &error) const override;
    bool days(int64_t from_ms, int64_t to_ms, std::vector<DayRow> &rows,
              std::string &error) const override;
    std::unique_ptr<Backlog> backlog(const std::string &outlet, std::size_t max_items) override;

  private:
    void run();
    void take(const Sweep &sweep);
    // Writes what was taken and not yet written, then trims when due.
    void commit(int64_t now_ms);
    bool ensure_open(int64_t now_ms);
    void set_status(bool ok, const std::string &reason);

    Options options_;
    Database db_;
    DayCounter days_;
    int64_t retry_at_ms_ = 0;
    int64_t trim_at_ms_ = 0;
    std::vector<Record> records_;  // taken, not yet written
    std::vector<DayRow> closed_;
    int64_t commit_at_ms_ = 0;  // when the sweeps taken are due

    Store *store_ = nullptr;
    int subscription_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Snapshot> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;

    // Held while the file is opened or closed, so that an outlet asking for
    // a backlog sees it either way; opened_ turns true after the first try.
    std::mutex open_mutex_;
    std::condition_variable first_try_;
    bool tried_ = false;

    mutable std::mutex status_mutex_;
    HistoryStatus status_;
};

}  // namespace qd::history
